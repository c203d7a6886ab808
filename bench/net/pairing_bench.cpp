// pair_device until the new device holds the first device's 1,000 connections, two devices in
// one process on loopback, for keychain and master-password storage: median of 3.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "net/pairing/code.hpp"
#include "net/pairing/pair_device.hpp"
#include "net/sync/sync.hpp"
#include "oplog/flush.hpp"
#include "records/connections.hpp"
#include "support/pairing_host.hpp"

using namespace spindlecrest;
using namespace sc_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 1000;

double run_once(KeyStorage storage) {
  Host a;
  for (int i = 0; i < kConnections; ++i) {
    ConnectionInput in;
    in.name = "c" + std::to_string(i);
    in.host = "h" + std::to_string(i) + ".example";
    block_on(insert_connection(a.pool(), std::move(in)));
  }
  block_on(oplog::flush(a.pool(), *a.state.vault));
  Host b(storage);
  b.knows(a);
  auto code = block_on(net::show_pairing_code(a.state.net))["code"].get<std::string>();
  std::optional<SecretString> password;
  if (storage == KeyStorage::Password) password = SecretString(kMasterPassword);

  auto start = Clock::now();
  block_on(net::pair_device(b.state, a.node_id(), code, true, std::move(password)));
  b.knows(a);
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
  for (KeyStorage storage : {KeyStorage::Keychain, KeyStorage::Password}) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) times.push_back(run_once(storage));
    std::sort(times.begin(), times.end());
    std::printf("pairing to %d connections held, loopback, %s storage: median %.0f ms over 3\n", kConnections,
                std::string(key_storage_text(storage)).c_str(), times[1]);
  }
  return 0;
}
