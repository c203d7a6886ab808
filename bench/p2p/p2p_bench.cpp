// The endpoint layer on loopback through its API: dial to confirmed (median of 50), one 16 MiB
// stream one way and echoed (median of 5 each).
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "p2p/p2p.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAlpn = "bench/1";
constexpr std::size_t kSize = 16 * 1024 * 1024;

EndpointConfig config() {
  EndpointConfig c;
  c.alpns = {kAlpn};
  c.bind_addrs = {{boost::asio::ip::make_address("127.0.0.1"), 0}};
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads each stream; answers with its bytes when `echo`, else with nothing.
Task<void> sink(Connection conn, bool echo) {
  while (true) {
    BiStream s;
    try {
      s = co_await conn.accept_bi();
      auto data = co_await s.second.read_to_end(kSize);
      if (echo) co_await s.first.write_all(data);
      co_await s.first.finish();
      co_await s.first.delivered();
    } catch (const AppError&) {
      co_return;
    }
  }
}

// `data` outlives the exchange (block_on waits for it): no copy inside the timed part.
Task<void> send_and_read(Connection conn, const std::vector<std::uint8_t>& data) {
  auto [send, recv] = co_await conn.open_bi();
  co_await send.write_all(data);
  co_await send.finish();
  auto back = co_await recv.read_to_end(kSize);
  if (!back.empty() && back.size() != data.size()) throw AppError::net("short echo");
}

}  // namespace

int main() {
  auto one_way = Endpoint::bind(config());
  auto echoed = Endpoint::bind(config());
  auto r1 = Router::spawn(one_way, kAlpn, [](Connection c) { return sink(std::move(c), false); });
  auto r2 = Router::spawn(echoed, kAlpn, [](Connection c) { return sink(std::move(c), true); });
  auto client = Endpoint::bind(config());
  NodeAddr a1{one_way->node_id(), one_way->bound_sockets(), {}};
  NodeAddr a2{echoed->node_id(), echoed->bound_sockets(), {}};

  std::vector<double> dials;
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    auto conn = block_on(client->connect(a1, kAlpn));
    dials.push_back(ms(Clock::now() - start));
  }
  std::vector<std::uint8_t> data(kSize, 0x5a);
  auto conn1 = block_on(client->connect(a1, kAlpn));
  auto conn2 = block_on(client->connect(a2, kAlpn));
  std::vector<double> ways, echoes;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    block_on(send_and_read(conn1, data));
    ways.push_back(ms(Clock::now() - start));
    start = Clock::now();
    block_on(send_and_read(conn2, data));
    echoes.push_back(ms(Clock::now() - start));
  }
  double bits = kSize * 8.0;
  std::printf("dial to confirmed: median %.2f ms (50 dials)\n", median(dials));
  std::printf("16 MiB one way: median %.1f ms, %.2f Gbit/s (5 runs)\n", median(ways), bits / median(ways) / 1e6);
  std::printf("16 MiB echoed: median %.1f ms, %.2f Gbit/s of payload (5 runs)\n", median(echoes),
              bits / median(echoes) / 1e6);
  block_on(client->close());
  block_on(r1->shutdown());
  block_on(r2->shutdown());
  return 0;
}
