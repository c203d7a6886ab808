// Endpoints reaching each other through relay servers on loopback: streams by node id, relay
// state across a restart, which relays are contacted, certificate checks, address records.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "core/race.hpp"
#include "p2p/p2p_fixture.hpp"
#include "relay_fixture.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using namespace sc_test;

namespace {

// These tests run endpoints against relay servers started in the same process and compare what the
// nodes report with the relay's own counters. relay_config builds each node's settings, cutting
// the reconnect delays to 100 to 400 ms so that lost links are retried quickly. A Node binds the
// endpoint, may serve it, and closes it on destruction. Relays are declared before the nodes, so
// they outlive them unless a test stops one. Most cases poll relay_connected before dialing,
// because a freshly bound endpoint may not be linked yet.
EndpointConfig relay_config(RelayMode mode, std::vector<std::string> relays, std::string trust = {}) {
  auto c = config();
  c.relay_mode = mode;
  c.relays = std::move(relays);
  c.relay_trust_file = std::move(trust);
  c.timings.relay_reconnect_min = Ms(100);
  c.timings.relay_reconnect_max = Ms(400);
  return c;
}

// Answers each stream with the FNV-1a hash and length of what it read.
std::uint64_t fnv(const std::vector<std::uint8_t>& data) {
  std::uint64_t h = 1469598103934665603ull;
  // The unsigned product wraps at 64 bits, which the hash relies on. Empty data skips the loop and
  // yields the starting value.
  for (auto b : data) h = (h ^ b) * 1099511628211ull;
  return h ^ data.size();
}

// Handles one stream at a time until accepting or using one throws AppError, which is how the loop
// ends. The short answer lets a test check a large upload without sending it back.
Task<void> digest(Connection conn) {
  while (true) {
    BiStream stream;
    try {
      stream = co_await conn.accept_bi();
      auto data = co_await stream.second.read_to_end(kLimit);
      auto h = fnv(data);
      std::vector<std::uint8_t> answer(8);
      // Lowest byte first: a hash of 0x1122 gives answer[0] = 0x22 and answer[1] = 0x11. The test
      // rebuilds the value from index 7 down.
      for (int i = 0; i < 8; ++i) answer[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (8 * i));
      co_await stream.first.write_all(answer);
      co_await stream.first.finish();
      // Waited for before this pass ends and drops the stream.
      co_await stream.first.delivered();
    } catch (const AppError&) {
      co_return;
    }
  }
}

struct Node {
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<Router> router;
  explicit Node(EndpointConfig c, bool serve = true, Router::Handler handler = echo) {
    endpoint = Endpoint::bind(std::move(c));
    if (serve) router = Router::spawn(endpoint, kAlpn, std::move(handler));
  }
  ~Node() {
    // The pointers go in as parameters because a coroutine keeps those in its own frame across
    // suspensions. The router is null when the node doesn't serve, so only the endpoint is closed
    // then.
    block_on([](std::shared_ptr<Endpoint> e, std::shared_ptr<Router> r) -> Task<void> {
      co_await e->close();
      if (r) co_await r->shutdown();
    }(endpoint, router));
  }
  Endpoint& operator*() { return *endpoint; }
  Endpoint* operator->() { return endpoint.get(); }
};

// Whether the endpoint reported a change within `limit`.
bool changed_within(Endpoint& e, Ms limit) {
  return block_on([](Endpoint& e, Ms limit) -> Task<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto change = e.next_change();
    auto r = co_await first_of(std::move(change), std::move(wait));
    // The change is alternative 0 and the timer alternative 1. The index is tested first because
    // std::get<0> throws when the timer won. A change that yields false also counts as none.
    co_return r.index() == 0 && std::get<0>(r);
  }(e, limit));
}

// Gives the error text, or "connected" when the dial succeeds, so an unexpected success shows up
// as a plain mismatch in the comparison. Exceptions other than AppError pass through and fail the
// test.
std::string dial_error(Endpoint& from, NodeAddr to) {
  try {
    block_on(from.connect(std::move(to), kAlpn));
  } catch (const AppError& e) {
    return e.text();
  }
  return "connected";
}

TEST(RelayEndpoint, TwoNodesOnOneRelayCarryAStreamByNodeIdAlone) {
  TestCa ca;
  // The name in the certificate has to be the IP address, as that is the host in the relay's URL.
  auto [cert, key] = ca.issue("relay", "IP:127.0.0.1");
  auto o = quick_options();
  o.tls_cert_file = cert;
  o.tls_key_file = key;
  auto relay = start_relay(o);
  const auto url = relay->url();
  ASSERT_EQ(url.substr(0, 8), "https://");
  Node a(relay_config(RelayMode::Custom, {url}, ca.ca_file()), true, digest);
  Node b(relay_config(RelayMode::Custom, {url}, ca.ca_file()), false);
  ASSERT_TRUE(eventually([&] { return a->relay_connected() && b->relay_connected(); }));
  EXPECT_EQ(a->address_record().home_relay, url);

  // The list of direct addresses is empty, so the relay URL is the only route given.
  auto conn = block_on(b->connect({a->node_id(), {}, {url}}, kAlpn));
  EXPECT_EQ(conn.remote_node_id(), a->node_id());
  auto data = pattern(kLimit, 3);
  auto answer = block_on(exchange(conn, data));
  ASSERT_EQ(answer.size(), 8u);
  std::uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | answer[static_cast<std::size_t>(i)];
  EXPECT_EQ(h, fnv(data));
  // Sending kLimit bytes in pieces of 1452 takes at least this many messages, so a higher count
  // shows that the upload crossed the relay.
  EXPECT_GT(relay->stats().forwarded, kLimit / 1452);
}

// Pings every few milliseconds: their pongs are written between batches of gathered messages, and
// a frame cut into would end the session.
TEST(RelayEndpoint, PingsDuringAnEchoedTransferKeepBothSessions) {
  auto o = quick_options();
  o.ping = Ms(2);
  auto relay = start_relay(o);
  const auto url = relay->url();
  Node a(relay_config(RelayMode::Custom, {url}));
  Node b(relay_config(RelayMode::Custom, {url}), false);
  ASSERT_TRUE(eventually([&] { return a->relay_connected() && b->relay_connected(); }));

  auto conn = block_on(b->connect({a->node_id(), {}, {url}}, kAlpn));
  for (std::uint32_t seed = 1; seed <= 2; ++seed) {
    auto data = pattern(4 * 1024 * 1024, seed);
    EXPECT_EQ(block_on(exchange(conn, data)), data);
  }
  // One session for each node. A link that broke and came back during the transfers would raise
  // the total.
  EXPECT_EQ(relay->stats().sessions_total, 2u);
  EXPECT_EQ(relay->stats().closed_faults, 0u);
}

TEST(RelayEndpoint, ARelayRestartTogglesTheStateAndWakesTheWatcher) {
  auto relay = start_relay();
  // Read while the relay runs, since the second relay must listen on the same port for the
  // configured URL to work again.
  const auto port = relay->local_endpoint().port();
  const auto url = relay->url();
  Node a(relay_config(RelayMode::Custom, {url}));
  Node b(relay_config(RelayMode::Custom, {url}), false);
  ASSERT_TRUE(eventually([&] { return a->relay_connected() && b->relay_connected(); }));
  // Uses up a change still pending from connecting, which could otherwise satisfy the wait after
  // the stop. The result doesn't matter.
  changed_within(*a, Ms(50));  // the connection itself

  relay->stop();
  relay.reset();
  EXPECT_TRUE(changed_within(*a, Ms(5000)));
  EXPECT_FALSE(a->relay_connected());
  EXPECT_EQ(a->address_record().home_relay, url) << "the home relay stays listed while it is away";

  relay = start_relay(quick_options(port));
  EXPECT_TRUE(changed_within(*a, Ms(10'000)));
  ASSERT_TRUE(eventually([&] { return a->relay_connected() && b->relay_connected(); }, Ms(10'000)));
  auto conn = block_on(b->connect({a->node_id(), {}, {}}, kAlpn));
  EXPECT_EQ(block_on(exchange(conn, pattern(5000))), pattern(5000));
}

// Nothing heard from a relay for the idle time (its pings 15 s apart): the link gives the session
// up and connects again. Pings heard keep the one session, over several of its idle times (the
// pings 50 ms apart, twenty to an idle time, so that a loaded machine's stall ends no session).
TEST(RelayEndpoint, ALinkLeavesASilentRelayAfterTheIdleTime) {
  auto quiet = start_relay();
  auto o = quick_options();
  o.ping = Ms(50);
  auto pinging = start_relay(o);
  auto idle_config = [](const std::string& url, Ms idle) {
    auto c = relay_config(RelayMode::Custom, {url});
    c.timings.idle = idle;
    return c;
  };
  Node a(idle_config(quiet->url(), Ms(300)), false);
  Node b(idle_config(pinging->url(), Ms(1000)), false);
  // A session on the quiet relay lasts about 300 ms and the next try follows within about 400 ms,
  // so ten need some 7 s at most. They also take at least 9 * 300 = 2700 ms, long enough for the
  // other node to pass its 1000 ms idle time twice.
  EXPECT_TRUE(eventually([&] { return quiet->stats().sessions_total >= 10; }, Ms(20'000)));
  EXPECT_EQ(pinging->stats().sessions_total, 1u);
  EXPECT_TRUE(b->relay_connected());
}

TEST(RelayEndpoint, OnlyConfiguredRelaysAreContacted) {
  auto home = start_relay();
  auto other = start_relay();
  Node a(relay_config(RelayMode::Custom, {home->url()}));
  Node b(relay_config(RelayMode::Custom, {home->url()}), false);
  Node off(relay_config(RelayMode::Off, {}), false);
  ASSERT_TRUE(eventually([&] { return a->relay_connected() && b->relay_connected(); }));

  // A relay URL in a peer's addresses that is not configured is skipped; Custom uses its own.
  auto conn = block_on(b->connect({a->node_id(), {}, {other->url()}}, kAlpn));
  EXPECT_EQ(block_on(exchange(conn, pattern(100))), pattern(100));
  // With the mode off, even the relay that holds the peer's session is ignored, which leaves the
  // dial without an address.
  EXPECT_EQ(dial_error(*off, {a->node_id(), {}, {other->url(), home->url()}}),
            "could not connect to node " + a->node_id().short_hex() + ": no address is known");
  EXPECT_EQ(other->stats().sessions_total, 0u);
  // The two sessions are those of a and b; the node with relays off opened none.
  EXPECT_EQ(home->stats().sessions_total, 2u);
}

TEST(RelayEndpoint, ADialToANodeWithoutASessionFailsFast) {
  auto relay = start_relay();
  Node b(relay_config(RelayMode::Custom, {relay->url()}), false);
  ASSERT_TRUE(eventually([&] { return b->relay_connected(); }));
  auto nobody = SecretKey::generate().public_key();
  // The text must name the missing session, so a dial that ended for another reason fails here.
  EXPECT_EQ(dial_error(*b, {nobody, {}, {}}),
            "could not connect to node " + nobody.short_hex() + ": the device isn't connected to the relay");
}

TEST(RelayEndpoint, ARelayWhoseCertificateDoesNotHoldIsNotUsed) {
  TestCa ca, stranger;
  struct Case {
    const char* name;
    std::pair<std::string, std::string> files;
  };
  // Each case breaks one check only: the first has the trusted CA but the wrong host, the second
  // the right host but a CA the node doesn't know.
  const std::vector<Case> cases = {
      {"a certificate for another host", ca.issue("other", "DNS:relay.example")},
      {"a certificate from an untrusted CA", stranger.issue("relay", "IP:127.0.0.1")},
  };
  for (const auto& tc : cases) {
    auto o = quick_options();
    o.tls_cert_file = tc.files.first;
    o.tls_key_file = tc.files.second;
    auto relay = start_relay(o);
    Node a(relay_config(RelayMode::Custom, {relay->url()}, ca.ca_file()), false);
    // The condition should stay false, so this waits the full 800 ms, leaving room for retries as
    // well as the first attempt.
    EXPECT_FALSE(eventually([&] { return a->relay_connected(); }, Ms(800))) << tc.name;
    EXPECT_EQ(relay->stats().sessions_total, 0u) << tc.name;
  }
}

TEST(RelayEndpoint, PublicRelaysPublishRecordsAndFindANodeByIdAlone) {
  auto second = start_relay();
  // The port was bound briefly and released, so connecting to it is refused.
  const std::string down = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  const std::vector<std::string> list = {down, second->url()};
  Node a(relay_config(RelayMode::Public, list));
  ASSERT_TRUE(eventually([&] { return a->relay_connected(); }));
  EXPECT_EQ(a->address_record().home_relay, second->url()) << "the first listed is down";
  // The record has to be stored before b dials, because b is given nothing but the node id to look
  // up.
  ASSERT_TRUE(eventually([&] { return second->stats().records == 1; }));

  Node b(relay_config(RelayMode::Public, list), false);
  auto conn = block_on(b->connect({a->node_id(), {}, {}}, kAlpn));
  EXPECT_EQ(conn.remote_node_id(), a->node_id());
  EXPECT_EQ(block_on(exchange(conn, pattern(1000))), pattern(1000));
}

TEST(RelayEndpoint, APublicNodeDialsThroughAListedRelay) {
  auto relay = start_relay();
  Node a(relay_config(RelayMode::Public, {relay->url()}));
  ASSERT_TRUE(eventually([&] { return a->relay_connected() && relay->stats().records == 1; }));
  Node b(relay_config(RelayMode::Public, {relay->url()}), false);
  ASSERT_TRUE(eventually([&] { return b->relay_connected(); }));
  // The counter is cumulative, so only its growth after this point can be credited to the dial and
  // the exchange.
  const auto before = relay->stats().forwarded;
  auto conn = block_on(b->connect({a->node_id(), {}, {relay->url()}}, kAlpn));
  EXPECT_EQ(block_on(exchange(conn, pattern(1000))), pattern(1000));
  EXPECT_GT(relay->stats().forwarded, before);
}

}  // namespace
