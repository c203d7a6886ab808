// Endpoints on loopback: identity and pinning, streams and their limits, closing, key export.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "p2p_fixture.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using namespace spindlecrest::p2p::testing;

namespace {

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

struct Pair {
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Router> router;
  std::shared_ptr<Endpoint> client;
  explicit Pair(EndpointConfig server_config = config(), EndpointConfig client_config = config()) {
    server = Endpoint::bind(std::move(server_config));
    router = Router::spawn(server, kAlpn, echo);
    client = Endpoint::bind(std::move(client_config));
  }
  ~Pair() {
    block_on([](std::shared_ptr<Router> r, std::shared_ptr<Endpoint> c) -> Task<void> {
      co_await c->close();
      co_await r->shutdown();
    }(router, client));
  }
};

std::string dial_error(Endpoint& client, NodeAddr addr, std::string alpn = kAlpn) {
  try {
    block_on(client.connect(std::move(addr), std::move(alpn)));
  } catch (const AppError& e) {
    return e.text();
  }
  return "connected";
}

TEST(P2pEndpoint, PinnedDialEchoesEverySize) {
  Pair p;
  auto conn = block_on(p.client->connect(addr_of(*p.server), kAlpn));
  EXPECT_EQ(conn.remote_node_id(), p.server->node_id());
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, kLimit}) {
    auto data = pattern(size, static_cast<std::uint32_t>(size));
    EXPECT_EQ(block_on(exchange(conn, data)), data) << size;
  }
  EXPECT_EQ(text_of(block_on(exchange(conn, pattern(kLimit + 1)))), "ERR stream too long");
  EXPECT_EQ(block_on(exchange(conn, pattern(10))), pattern(10)) << "the connection keeps working";
}

}  // namespace
