// connect_peer between two devices on loopback (dial, hello, both certificate checks and the
// server's remember): median of 50.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/ulid.hpp"
#include "db/database.hpp"
#include "net/connect/connect.hpp"
#include "net/peers/peers.hpp"
#include "net/server/serve.hpp"
#include "support/temp_dir.hpp"
#include "vault/identity.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;
using Clock = std::chrono::steady_clock;

namespace {

// Times connect_peer between two nodes in one process, each a Device with its own database,
// unlocked vault and served endpoint. The constructor follows a dependency order: the protocol
// needs the endpoint's node id, and the router needs the protocol. The destructor shuts the router
// down before it closes the pool that the protocol shares. main stores b's address in a's
// database, so that a can dial by node id alone, then connects 50 times in turn.
struct Device {
  sc_test::TempDir dir{"sc-connect-bench"};
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<Vault> vault = new_vault();
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<p2p::Router> router;
  std::shared_ptr<SyncProtocol> protocol;

  explicit Device(const std::string& user) {
    pool = block_on(db::open_database(dir / "data.db"));
    Identity me = generate_identity(user, new_ulid_string());
    block_on(
        pool->execute("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)"
                      " VALUES (?, 'Bench', ?, ?, 1, 1)",
                      me.user_id, db::Blob(me.signing_key.bytes.begin(), me.signing_key.bytes.end()),
                      db::Blob(me.encryption_key.bytes.begin(), me.encryption_key.bytes.end())));
    vault->unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret()));
    p2p::EndpointConfig cfg;
    cfg.alpns = {kSyncAlpn};
    // Port 0 lets the system choose a free port, so both devices can bind to the same address;
    // main reads the chosen port back from bound_sockets().
    cfg.bind_addrs = {{boost::asio::ip::make_address("127.0.0.1"), 0}};
    endpoint = p2p::Endpoint::bind(std::move(cfg));
    protocol = std::make_shared<SyncProtocol>(SyncProtocol{endpoint->node_id().hex(), pool, vault});
    router = p2p::Router::spawn(endpoint, kSyncAlpn,
                                [p = protocol](p2p::Connection c) { return serve_connection(std::move(c), p); });
  }
  ~Device() {
    block_on(router->shutdown());
    block_on(pool->close());
  }
};

}  // namespace

int main() {
  Device a("userA"), b("userB");
  std::string where = "127.0.0.1:" + std::to_string(b.endpoint->bound_sockets().front().port());
  block_on(peers::add_manual_peer(*a.pool, b.endpoint->node_id().hex(), {where}));
  std::vector<double> times;
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    auto peer = block_on(connect_peer(*a.endpoint, *a.protocol, b.endpoint->node_id().hex()));
    // The clock is read while peer is still alive, so dropping the connection at the end of the
    // iteration is not in the sample.
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // Index 25 of 50 sorted samples is the 26th, the upper of the two middle values and not their
  // mean.
  std::printf("connect_peer on loopback (dial, hello, certificate checks): median %.2f ms over 50\n", times[25]);
  return 0;
}
