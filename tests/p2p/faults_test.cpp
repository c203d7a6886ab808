// Endpoints under faults: a lossy link, limits with small values, packet paths, address lookups.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

#include "lossy_proxy.hpp"
#include "p2p/memory_path.hpp"
#include "p2p_fixture.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using namespace sc_test;

namespace {

// Puts endpoints under strain and checks that data still arrives whole, limits hold and closed or
// dead connections are given up. The strain comes from a lossy UDP proxy, configurations with very
// small limits or timeouts, and packet paths in memory, some of them slowed by a timer thread.
// Most tests dial an echoing server and compare what comes back; those that need the accepting end
// call accept directly. Objects that carry the traffic, such as the proxy or the slow links, are
// declared so that they outlive the coroutine using them.
struct Served {
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<Router> router;
  explicit Served(EndpointConfig c = config()) : endpoint(Endpoint::bind(std::move(c))) {
    router = Router::spawn(endpoint, kAlpn, echo);
  }
  ~Served() { block_on(router->shutdown()); }
};

TEST(P2pFaults, FourMebibytesCrossALossyLinkIntact) {
  Served server;
  // Seed 26, then 10% loss, 5% duplicates and 5% reordering. No separate loss for answers is
  // given, so the way back loses 10% as well.
  LossyProxy proxy(server.endpoint->bound_sockets().front(), 26, 0.10, 0.05, 0.05);
  auto client = Endpoint::bind(config());
  block_on([](std::shared_ptr<Endpoint> client, NodeAddr addr) -> Task<void> {
    auto conn = co_await client->connect(addr, kAlpn);
    // The round number goes into the pattern, so data left over from an earlier exchange would not
    // match.
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto data = pattern(4 * 1024 * 1024, i);
      auto back = co_await exchange(conn, data);
      EXPECT_TRUE(back == data) << "exchange " << i;
    }
    co_await client->close();
  }(client, {server.endpoint->node_id(), {proxy.address()}, {}}));
}

TEST(P2pFaults, LimitsRefuseAndHoldBack) {
  auto cfg = config();
  // Both limits are set on the server only: one connection per node, and one stream at a time
  // opened by the peer.
  cfg.limits.connections_per_node = 1;
  cfg.limits.peer_streams = 1;
  auto server = Endpoint::bind(std::move(cfg));
  auto client = Endpoint::bind(config());
  block_on([](std::shared_ptr<Endpoint> server, std::shared_ptr<Endpoint> client) -> Task<void> {
    auto first = co_await client->connect(addr_of(*server), kAlpn);
    auto accepted = co_await server->accept();
    try {
      // The first connection is still held at both ends, so the client's node has already used up
      // its single place.
      co_await client->connect(addr_of(*server), kAlpn);
      ADD_FAILURE() << "a second connection from one node was admitted";
    } catch (const AppError& e) {
      EXPECT_NE(e.text().find("refused the connection"), std::string::npos) << e.text();
    }
    // One stream at a time: the second opens only once the first is done.
    auto [s1, r1] = co_await first.open_bi();
    co_await s1.write_all(pattern(3));
    co_await s1.finish();
    auto [ps1, pr1] = co_await accepted.accept_bi();
    bool opened = false;
    // Takes the connection by value, so that the coroutine frame holds its own handle, but the
    // flag by reference: the flag must stay alive until this detached coroutine has finished with
    // it.
    auto second = [](Connection c, bool& opened) -> Task<void> {
      auto [s2, r2] = co_await c.open_bi();
      opened = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, second(first, opened), asio::detached);
    // Gives the second open 100 ms in which it could wrongly succeed before the flag is checked.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await wait.async_wait(asio::use_awaitable);
    EXPECT_FALSE(opened);
    // Completes the first stream in both directions: the request is read to its end, the answer
    // sent and finished, then read by the client. Until then the only stream slot is in use.
    auto got = co_await pr1.read_to_end(3);
    co_await ps1.write_all(got);
    co_await ps1.finish();
    auto back = co_await r1.read_to_end(3);
    EXPECT_EQ(back, pattern(3));
    // Polls for up to 100 times 20 ms, two seconds, and leaves as soon as the stream has opened.
    for (int i = 0; i < 100 && !opened; ++i) {
      wait.expires_after(std::chrono::milliseconds(20));
      co_await wait.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(opened);
    co_await client->close();
    co_await server->close();
  }(server, client));
}

// Knows one node and counts how often it is asked, so a test can tell that the address came from
// here.
struct FixedLookup : AddressLookup {
  NodeAddr answer;
  int calls = 0;
  explicit FixedLookup(NodeAddr a) : answer(std::move(a)) {}
  Task<NodeAddr> resolve(NodeId id) override {
    ++calls;
    // For another node the reply carries the requested id and no addresses, which is an answer and
    // not a failure.
    if (id != answer.node_id) co_return NodeAddr{id, {}, {}};
    co_return answer;
  }
};

TEST(P2pFaults, LookupsAndPacketPathsReachANode) {
  Served server;
  auto client = Endpoint::bind(config());
  auto lookup = std::make_shared<FixedLookup>(addr_of(*server.endpoint));
  client->add_address_lookup(lookup);
  // No address given: the lookup supplies it.
  block_on([](std::shared_ptr<Endpoint> client, NodeId id) -> Task<void> {
    NodeAddr bare{id, {}, {}};
    auto conn = co_await client->connect(bare, kAlpn);
    auto back = co_await exchange(conn, pattern(1000));
    EXPECT_EQ(back, pattern(1000));
  }(client, server.endpoint->node_id()));
  // One dial by bare id must ask the lookup exactly once.
  EXPECT_EQ(lookup->calls, 1);

  // Over an in-memory path whose addresses are never listed as direct ones.
  UdpAddr a(boost::asio::ip::make_address("240.0.0.1"), 1), b(boost::asio::ip::make_address("240.0.0.2"), 1);
  // Each endpoint gets one end of the pair: the client the end at a, the server the end at b. Both
  // are attached before the dial, which names b alone.
  auto [client_end, server_end] = MemoryPath::pair(a, b);
  client->add_path(client_end);
  server.endpoint->add_path(server_end);
  block_on([](std::shared_ptr<Endpoint> client, NodeAddr addr) -> Task<void> {
    auto conn = co_await client->connect(addr, kAlpn);
    // The lookup with the server's UDP address is still registered, so this check is what shows
    // that the traffic took the memory path.
    EXPECT_EQ(conn.remote_address(), addr.direct_addresses.front());
    auto back = co_await exchange(conn, pattern(300'000));
    EXPECT_EQ(back, pattern(300'000));
  }(client, {server.endpoint->node_id(), {b}, {}}));
  for (const auto& direct : server.endpoint->address_record().direct_addresses) EXPECT_NE(direct, b);
  // The published addresses are exactly the UDP sockets; adding a path must not change them.
  EXPECT_EQ(server.endpoint->address_record().direct_addresses, server.endpoint->bound_sockets());
  block_on(client->close());
  // After close the endpoint refuses new lookups with an error, and waiting for a change returns
  // false instead of blocking.
  EXPECT_THROW(client->add_address_lookup(lookup), AppError);
  EXPECT_FALSE(block_on(client->next_change()));
}

// Paths that carry each datagram `delay` late, on a timer thread of their own.
class SlowLinks {
 public:
  // Starts the timer thread once the delay, the io_context and the guard exist, since members are
  // built in the order of their declaration.
  explicit SlowLinks(std::chrono::milliseconds delay) : delay_(delay), thread_([this] { io_.run(); }) {}
  ~SlowLinks() {
    // Dropping the guard lets run return once the pending timers have fired, and join waits for
    // that. Datagrams under way are still handed over, and the thread no longer touches the
    // members when they are destroyed.
    guard_.reset();
    thread_.join();
  }
  // The wrapper keeps a reference to this object, so it must not send after the SlowLinks is gone.
  std::shared_ptr<PacketPath> wrap(std::shared_ptr<MemoryPath> inner) { return std::make_shared<Slow>(*this, inner); }

 private:
  struct Slow : PacketPath {
    SlowLinks& links;
    std::shared_ptr<MemoryPath> inner;
    Slow(SlowLinks& l, std::shared_ptr<MemoryPath> i) : links(l), inner(std::move(i)) {}
    bool owns(const UdpAddr& address) const override { return inner->owns(address); }
    UdpAddr local_address() const override { return inner->local_address(); }
    void send(const UdpAddr& to, std::vector<std::uint8_t> datagram) override {
      auto timer = std::make_shared<boost::asio::steady_timer>(links.io_, links.delay_);
      // The handler owns the timer, the inner path and the datagram, so all three last until the
      // delay is over, even if the wrapper is gone by then. It is mutable so that the datagram can
      // be moved out.
      timer->async_wait([timer, inner = inner, to, datagram = std::move(datagram)](boost::system::error_code) mutable {
        inner->send(to, std::move(datagram));
      });
    }
    // Only sending is delayed. With both ends wrapped at 120 ms, a round trip takes 120 + 120 =
    // 240 ms.
    void attach(Receiver receiver) override { inner->attach(std::move(receiver)); }
    void detach() override { inner->detach(); }
  };

  std::chrono::milliseconds delay_;
  boost::asio::io_context io_;
  // Keeps run from returning while no datagram is waiting; without it the thread could end before
  // the first send.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

TEST(P2pFaults, AClosedEndpointHoldsNoConnectionThatIsStillClosing) {
  // Round trips of a quarter second: a closing period lasts longer than the endpoint waits for it.
  SlowLinks slow(std::chrono::milliseconds(120));
  UdpAddr a(boost::asio::ip::make_address("240.0.0.1"), 1), b(boost::asio::ip::make_address("240.0.0.2"), 1);
  auto [client_end, server_end] = MemoryPath::pair(a, b);
  auto server = Endpoint::bind(config());
  auto client = Endpoint::bind(config());
  server->add_path(slow.wrap(server_end));
  client->add_path(slow.wrap(client_end));
  block_on([](std::shared_ptr<Endpoint> server, std::shared_ptr<Endpoint> client, NodeAddr addr) -> Task<void> {
    auto dialled = co_await client->connect(addr, kAlpn);
    auto accepted = co_await server->accept();
    // Both connection handles are still in scope here, yet the count must be zero as soon as close
    // returns.
    co_await server->close();
    EXPECT_EQ(server->connection_count(), 0u);
    co_await client->close();
    EXPECT_EQ(client->connection_count(), 0u);
  }(server, client, {server->node_id(), {b}, {}}));
}

TEST(P2pFaults, AKilledPeerEndsTheConnectionAndFreesIt) {
  auto cfg = config();
  // A short idle limit makes the loss of the peer show within seconds; the five seconds checked
  // below leave room above it.
  cfg.timings.idle = std::chrono::milliseconds(1500);
  auto client = Endpoint::bind(std::move(cfg));
  auto server_cfg = config();
  // Copied before the configuration is moved away, so that the same identity can be bound again
  // later.
  auto seed = server_cfg.secret_key;
  auto server = std::make_unique<Served>(std::move(server_cfg));
  auto where = server->endpoint->bound_sockets().front();
  NodeAddr addr{server->endpoint->node_id(), {where}, {}};
  auto conn = block_on(client->connect(addr, kAlpn));
  // The peer disappears without a word: its sockets close, nothing answers.
  {
    auto silent = server->endpoint;
    block_on([](std::shared_ptr<Endpoint> e) -> Task<void> { co_await e->close(); }(silent));
  }
  auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    // The exchange has to end in an AppError; if it succeeded, the text would stay empty and the
    // next check would fail.
    block_on(exchange(conn, pattern(1024 * 1024)));
  } catch (const AppError& e) {
    error = e.text();
  }
  EXPECT_FALSE(error.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Destroys the old server before its port is bound again.
  server.reset();
  // The same key on the same port comes back and is dialled again.
  auto again_cfg = config();
  again_cfg.secret_key = seed;
  again_cfg.bind_addrs = {where};
  Served again(std::move(again_cfg));
  // Uses the same client and the same address as before, so the dead connection must not stand in
  // the way of a new one.
  auto back = block_on([](std::shared_ptr<Endpoint> c, NodeAddr a) -> Task<std::vector<std::uint8_t>> {
    auto conn = co_await c->connect(a, kAlpn);
    co_return co_await exchange(conn, pattern(10));
  }(client, addr));
  EXPECT_EQ(back, pattern(10));
  // Gives up the test's handle to the dead connection. The count may fall a little later, so the
  // loop polls for up to 200 times 10 ms.
  conn = Connection();
  for (int i = 0; i < 200 && client->connection_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(client->connection_count(), 0u);
  block_on(client->close());
}

}  // namespace
