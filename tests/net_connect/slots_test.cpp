// Connections that hostile nodes open and then hold: they expire, and the user's own device gets
// in while they are held.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <thread>

#include "core/race.hpp"
#include "net/connect/connect.hpp"
#include "net/server/serve.hpp"
#include "net/sync/sync.hpp"
#include "support/net_device.hpp"
#include "vault/identity.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;
using namespace std::chrono_literals;
using sc_test::NetDevice;

namespace {

bool holds(const NetDevice& d, std::size_t count) {
  for (int i = 0; i < 500 && d.endpoint->connection_count() != count; ++i) std::this_thread::sleep_for(10ms);
  return d.endpoint->connection_count() == count;
}

// How the server ended the connection ("code reason"), or "still open" after five seconds.
std::string end_of(p2p::Connection& conn) {
  return block_on([](p2p::Connection& conn) -> Task<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
    auto end = co_await first_of(conn.closed(), timer.async_wait(asio::use_awaitable));
    if (end.index() == 1) co_return "still open";
    const auto& why = std::get<0>(end);
    co_return (why.code ? std::to_string(*why.code) : "transport") + " " + why.reason;
  }(conn));
}

}  // namespace

TEST(ConnectionSlots, TheUsersOwnDeviceGetsInWhileSixteenSilentNodesHoldConnections) {
  // The silent ones are not timed out during the test.
  ServeTimings patient = NetDevice::kServe;
  patient.introduction = 600s;
  NetDevice a("deviceA", generate_identity("userA", "deviceA"), patient);
  NetDevice own("deviceB", identity_from_secret(a.me.user_id, "deviceB", a.me.secret()));
  NetDevice teammate("deviceC", "userC");
  std::vector<std::unique_ptr<sc_test::ConnectionHolder>> holders;
  for (int i = 0; i < 16; ++i)
    holders.push_back(std::make_unique<sc_test::ConnectionHolder>(*a.endpoint, "127.0.0." + std::to_string(2 + i), 8));
  ASSERT_TRUE(holds(a, 128)) << a.endpoint->connection_count();
  sc_test::add_teammate(a, teammate.me, "C");
  own.knows(a);
  teammate.knows(a);
  EXPECT_EQ(own.connect_error(a.endpoint->node_id().hex()), "connected");
  EXPECT_EQ(teammate.connect_error(a.endpoint->node_id().hex()), "connected");
  // And it syncs (whatever fails throws).
  block_on(sync_peer(*own.endpoint, *own.protocol, a.endpoint->node_id().hex()));
  // Still full: every way in took the place of a silent connection (which closes), never more.
  for (int i = 0; i < 500 && a.endpoint->connection_count() > 128; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(a.endpoint->connection_count(), 128u);
}

// Teammates sign certificates for node keys of their own and hold eight connections on each,
// asking something now and then: one user with sixteen nodes, or eight users with two each (every
// slot taken by a teammate). The user's own other device still gets in, and syncs.
TEST(ConnectionSlots, TeammatesManyNodesDoNotShutTheUsersOwnDeviceOut) {
  struct Case {
    int users;
    int nodes_each;
  };
  for (auto c : {Case{1, 16}, Case{8, 2}}) {
    SCOPED_TRACE(std::to_string(c.users) + " users");
    ServeTimings patient = NetDevice::kServe;
    patient.idle = 600s;  // stands for a request a minute, which restarts the idle time
    NetDevice a("deviceA", generate_identity("userA", "deviceA"), patient);
    NetDevice own("deviceB", identity_from_secret(a.me.user_id, "deviceB", a.me.secret()));
    std::vector<std::unique_ptr<sc_test::IntroducedNode>> nodes;
    for (int u = 0; u < c.users; ++u) {
      Identity known = generate_identity("userT" + std::to_string(u), "deviceT");
      sc_test::add_teammate(a, known, "T");
      for (int n = 0; n < c.nodes_each; ++n)
        nodes.push_back(std::make_unique<sc_test::IntroducedNode>(
            *a.endpoint, "127.0.0." + std::to_string(2 + nodes.size()), known, 8, "T"));
    }
    std::size_t held = 0;
    for (auto& n : nodes) held += n->held.size();
    EXPECT_EQ(held, 128u);
    ASSERT_TRUE(holds(a, 128)) << a.endpoint->connection_count();
    own.knows(a);
    EXPECT_EQ(own.connect_error(a.endpoint->node_id().hex()), "connected");
    block_on(sync_peer(*own.endpoint, *own.protocol, a.endpoint->node_id().hex()));
    for (int i = 0; i < 500 && a.endpoint->connection_count() > 128; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LE(a.endpoint->connection_count(), 128u);
  }
}

// A device with eight slots, four of them for trusted connections: a teammate holds those four,
// and a second teammate's four stand as strangers. The first is removed while connected; once
// every connection has asked something, the room the removed member held is the live
// teammate's, and a newcomer takes the place of the removed member's connection.
TEST(ConnectionSlots, ATeammateRemovedWhileConnectedStandsAsAStranger) {
  p2p::P2pLimits limits;
  limits.connections = 8;
  limits.trusted_slots = 4;
  limits.trusted_per_holder = 4;
  limits.validate_from = 0;
  ServeTimings patient = NetDevice::kServe;
  patient.idle = 600s;
  NetDevice a("deviceA", generate_identity("userA", "deviceA"), patient, limits);
  Identity removed = generate_identity("userR", "deviceR"), mate = generate_identity("userT", "deviceT");
  const std::string team = sc_test::add_teammate(a, removed, "R");
  sc_test::add_member_row(a, team, mate, "T", "EDITOR");
  sc_test::IntroducedNode r(*a.endpoint, "127.0.0.2", removed, 4, "R");
  sc_test::IntroducedNode t(*a.endpoint, "127.0.0.3", mate, 4, "T");
  ASSERT_EQ(r.held.size() + t.held.size(), 8u);
  block_on(
      a.db.db().execute("UPDATE team_members SET is_deleted = 1, updated_at = 30 WHERE user_id = ?", removed.user_id));
  auto answering = [&](sc_test::IntroducedNode& n) { return sc_test::answering(n, team); };
  ASSERT_EQ(answering(r), std::vector<bool>(4, true));
  ASSERT_EQ(answering(t), std::vector<bool>(4, true));
  sc_test::IntroducedNode newcomer(*a.endpoint, "127.0.0.4", generate_identity("userS", "deviceS"), 1);
  EXPECT_EQ(newcomer.held.size(), 1u);
  EXPECT_EQ(answering(r), (std::vector<bool>{false, true, true, true})) << "the removed member's oldest made way";
  EXPECT_EQ(answering(t), std::vector<bool>(4, true));
}

TEST(ConnectionSlots, ConnectionsThatSayNothingAreClosed) {
  ServeTimings quick = NetDevice::kServe;
  quick.introduction = 300ms;
  quick.idle = 1'000ms;
  NetDevice a("deviceA", "userA", quick);
  NetDevice b("deviceB", "userB");
  b.knows(a);
  p2p::NodeAddr to{a.endpoint->node_id(), a.endpoint->bound_sockets(), {}};

  // Never introduced: refused once the introduction time is up.
  auto silent = block_on(b.endpoint->connect(to, kSyncAlpn));
  // A hello begun and never finished shares that time.
  auto slow = block_on(b.endpoint->connect(to, kSyncAlpn));
  auto [send, recv] = block_on(slow.open_bi());
  block_on(send.write_all(ByteView(reinterpret_cast<const std::uint8_t*>("{\"type\":"), 8)));
  // Introduced, then nothing: closed as idle.
  auto idle = block_on(connect_peer(*b.endpoint, *b.protocol, a.endpoint->node_id().hex())).connection;
  // Introduced and asking now and then: stays.
  auto busy = block_on(connect_peer(*b.endpoint, *b.protocol, a.endpoint->node_id().hex())).connection;
  Request ask = request::SyncLog{"t", 0, 10};
  for (int i = 0; i < 15; ++i) {
    auto answer = block_on(send_request(busy, ask));
    EXPECT_EQ(response_error(answer).text(), "Not a member of this workspace") << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(end_of(silent), "1 refused");
  EXPECT_EQ(end_of(slow), "1 refused");
  EXPECT_EQ(end_of(idle), "0 idle");
  auto answer = block_on(send_request(busy, ask));
  EXPECT_EQ(response_error(answer).text(), "Not a member of this workspace");
}
