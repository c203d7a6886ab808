// pair_device until the new device holds the first device's 1,000 connections, two devices in
// one process, on loopback and through an in-process relay with no direct address, for keychain
// and master-password storage: median of 3.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "net/pairing/code.hpp"
#include "net/pairing/pair_device.hpp"
#include "net/sync/sync.hpp"
#include "oplog/flush.hpp"
#include "records/connections.hpp"
#include "relay/relay_server.hpp"
#include "support/pairing_host.hpp"

using namespace spindlecrest;
using namespace sc_test;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how long a new device takes to pair with a first one and then pull its connections.
// main starts one relay and combines two routes, loopback and relay, with two kinds of key
// storage, three runs each. run_once fills the first host, introduces the two, obtains a pairing
// code, and then times pairing and sync together. The relay outlives all the runs, so its packet
// count at the end is a total.
constexpr int kConnections = 1000;

double run_once(KeyStorage storage, const std::string& relay) {
  // The first device uses the keychain in every run; the storage parameter changes only the new
  // device.
  Host a(KeyStorage::Keychain, relay);
  for (int i = 0; i < kConnections; ++i) {
    ConnectionInput in;
    in.name = "c" + std::to_string(i);
    in.host = "h" + std::to_string(i) + ".example";
    block_on(insert_connection(a.pool(), std::move(in)));
  }
  block_on(oplog::flush(a.pool(), *a.state.vault));
  Host b(storage, relay);
  // Through the relay the first device is known by its node id and home relay alone.
  auto learn = [&] {
    if (relay.empty()) return b.knows(a);
    block_on(net::peers::add_manual_peer(b.pool(), a.node_id(), {relay}));
  };
  learn();
  // Waits for the first device to reach the relay, at most 500 rounds of 10 ms, or about 5 s of
  // sleep. With an empty relay the condition is false at once, so loopback runs skip the wait.
  for (int i = 0; i < 500 && !relay.empty() && !a.node().endpoint->relay_connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto code = block_on(net::show_pairing_code(a.state.net))["code"].get<std::string>();
  std::optional<SecretString> password;
  if (storage == KeyStorage::Password) password = SecretString(kMasterPassword);

  auto start = Clock::now();
  block_on(net::pair_device(b.state, a.node_id(), code, true, std::move(password)));
  // The introduction is repeated before the sync dials by node id, and this second call is part of
  // the measured time.
  learn();
  auto node = b.node();
  block_on(net::sync_peer(*node.endpoint, *node.handler, a.node_id()));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (b.count("SELECT COUNT(*) FROM connections WHERE is_deleted = 0") != kConnections) {
    std::fprintf(stderr, "the new device did not get every connection\n");
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main() {
  relay_server::RelayServerOptions options;
  options.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
  relay_server::RelayServer relay(options);
  // The list holds its own strings for as long as the loop runs, so the reference stays valid. The
  // empty one selects loopback, both here and in run_once.
  for (const std::string& via : {std::string(), relay.url()}) {
    for (KeyStorage storage : {KeyStorage::Keychain, KeyStorage::Password}) {
      std::vector<double> times;
      for (int i = 0; i < 3; ++i) times.push_back(run_once(storage, via));
      std::sort(times.begin(), times.end());
      std::printf("pairing to %d connections held, %s, %s storage: median %.0f ms over 3\n", kConnections,
                  via.empty() ? "loopback" : "through the relay", std::string(key_storage_text(storage)).c_str(),
                  times[1]);
    }
  }
  std::printf("relay: %llu packets forwarded\n", static_cast<unsigned long long>(relay.stats().forwarded));
  relay.stop();
  return 0;
}
