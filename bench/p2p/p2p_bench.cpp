// The endpoint layer on loopback through its API: dial to confirmed (median of 50), one 16 MiB
// stream one way and echoed (median of 5 each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "streams.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using Clock = std::chrono::steady_clock;

namespace {

using bench::kAlpn;
using bench::kSize;

// Sorts its own copy, so the caller's list keeps its run order. An even count gives the upper of
// the two middle values, not their mean: 50 dials give index 25, the 26th smallest. The list must
// hold at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  // Both servers answer the same ALPN, so each handler has an endpoint of its own and the client
  // picks one by address.
  auto one_way = Endpoint::bind(bench::endpoint_config());
  auto echoed = Endpoint::bind(bench::endpoint_config());
  auto r1 = Router::spawn(one_way, kAlpn, bench::sink);
  auto r2 = Router::spawn(echoed, kAlpn, bench::echo);
  auto client = Endpoint::bind(bench::endpoint_config());
  NodeAddr a1{one_way->node_id(), one_way->bound_sockets(), {}};
  NodeAddr a2{echoed->node_id(), echoed->bound_sockets(), {}};

  std::vector<double> dials;
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    auto conn = block_on(client->connect(a1, kAlpn));
    // Taken while conn is still open; its release at the end of the round is not counted.
    dials.push_back(ms(Clock::now() - start));
  }
  std::vector<std::uint8_t> data(kSize, 0x5a);
  auto conn1 = block_on(client->connect(a1, kAlpn));
  auto conn2 = block_on(client->connect(a2, kAlpn));
  std::vector<double> ways, echoes;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    // sink ends its empty answer only after reading the whole stream, so this time covers arrival,
    // not just sending.
    block_on(bench::send_and_read(conn1, data));
    ways.push_back(ms(Clock::now() - start));
    start = Clock::now();
    block_on(bench::send_and_read(conn2, data));
    echoes.push_back(ms(Clock::now() - start));
  }
  double bits = kSize * 8.0;
  std::printf("dial to confirmed: median %.2f ms (50 dials)\n", median(dials));
  // Bits per millisecond divided by 1e6 is Gbit/s: 134,217,728 bits in 100 ms give 1.34.
  std::printf("16 MiB one way: median %.1f ms, %.2f Gbit/s (5 runs)\n", median(ways), bits / median(ways) / 1e6);
  std::printf("16 MiB echoed: median %.1f ms, %.2f Gbit/s of payload (5 runs)\n", median(echoes),
              bits / median(echoes) / 1e6);
  block_on(client->close());
  block_on(r1->shutdown());
  block_on(r2->shutdown());
  return 0;
}
