// The phase, the pairing code as shown, and the network status record.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "db/db_fixture.hpp"
#include "net/node/lifecycle.hpp"
#include "net/node/node_config.hpp"
#include "net/node/running_node.hpp"
#include "net/node/status.hpp"

#include <boost/asio/ip/udp.hpp>
#include <future>
#include <thread>

using namespace spindlecrest;
using namespace spindlecrest::net;

namespace {

// Checks what the network state reports: change events, the pairing code while it may be shown,
// the status JSON of an off and an online node, and what a stop cleans up. The tests fill NetState
// by hand instead of starting networking, so each value in the JSON can be traced to an assignment
// or an inserted row. Where a node is needed, they bind a loopback endpoint on a free port and
// spawn a router whose handler returns at once. Key names are compared in order, so reordering the
// record fails as well.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(NetStatus, PhaseChangesAlwaysRaiseOneEvent) {
  NetState state;
  int events = 0;
  // The two kinds of event are weighted apart: three plain changes give 3, while two plain and one
  // data event would give 102.
  state.notify_change = [&](bool data) { events += data ? 100 : 1; };
  set_net_state(state, NetPhase::Error, "database error: x", std::nullopt);
  set_net_state(state, NetPhase::Off, std::nullopt, std::nullopt);
  // Setting the same phase again still raises an event, which is why 3 is expected and not 2.
  set_net_state(state, NetPhase::Off, std::nullopt, std::nullopt);
  EXPECT_EQ(events, 3);
  EXPECT_EQ(state.status.lock()->phase, NetPhase::Off);
  EXPECT_FALSE(state.status.lock()->error);
}

TEST(NetStatus, PairingCodeShownUntilExpiredOrUsedUp) {
  PairingSlot slot;
  EXPECT_FALSE(current_pairing_code(slot, std::chrono::steady_clock::now()));
  auto later = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  // The steady_clock deadline decides when the offer expires; 1234 is just the number shown as
  // expiresAt, so its small value doesn't make the offer old.
  slot.offer = PairingOffer{SecretString("ABCDEFGHJKLM"), later, 1, 1234, 5};
  auto shown = current_pairing_code(slot, std::chrono::steady_clock::now());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->dump(), R"({"code":"ABCD-EFGH-JKLM","expiresAt":1234,"triesLeft":5})");
  slot.offer->tries_left = 0;
  EXPECT_FALSE(current_pairing_code(slot, std::chrono::steady_clock::now()));
  EXPECT_FALSE(slot.offer) << "a used-up offer goes at the first read";
  // The deadline is read before the call's own clock reading, which is therefore equal or later.
  // An equal reading must count as expired too.
  slot.offer = PairingOffer{SecretString("ABCDEFGHJKLM"), std::chrono::steady_clock::now(), 2, 1, 5};
  EXPECT_FALSE(current_pairing_code(slot, std::chrono::steady_clock::now()));
  EXPECT_FALSE(slot.offer);
}

TEST(NetStatus, OffAndOnline) {
  sc_test::MigratedDb db("net-status");
  auto& pool = db.db();
  // beta goes in before Alpha, but Alpha is expected first, so the list can't simply follow the
  // order of insertion.
  block_on(pool.execute("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('tb', 'beta', 1, 1)"));
  block_on(pool.execute("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('ta', 'Alpha', 1, 1)"));
  block_on(pool.execute(
      "INSERT INTO teams (team_id, name, created_at, updated_at, is_deleted) VALUES ('tx', 'gone', 1, 1, 1)"));
  // For tb the latest time wins, 70 over 50, and n3 with its NULL time isn't counted, which gives
  // 2 devices from three rows. Alpha has no rows and must show null and 0.
  block_on(pool.execute(
      "INSERT INTO sync_state (node_id, team_id, last_sync_at) VALUES ('n1', 'tb', 50), ('n2', 'tb', 70), ('n3', 'tb', NULL)"));
  NetState state;
  state.pool = db.pool;
  // The guard returned by lock() lasts until the end of this statement, so the next line can take
  // the lock again.
  state.pairing.lock()->offer =
      PairingOffer{SecretString("ABCDEFGHJKLM"), std::chrono::steady_clock::now() + std::chrono::minutes(5), 1, 9, 5};
  state.pairing.lock()->last_paired = LastPaired{"Laptop", "dev9", 77};

  Json off = block_on(network_status(state));
  EXPECT_EQ(keys(off), (std::vector<std::string>{"state", "error", "warning", "nodeId", "port", "addresses",
                                                 "shareAddress", "relayUrl", "relayConnected", "settings", "pairing",
                                                 "lastPaired", "syncing", "workspaces"}));
  EXPECT_EQ(off["state"], "off");
  EXPECT_TRUE(off["nodeId"].is_null() && off["port"].is_null() && off["shareAddress"].is_null());
  // The offer set above is still valid for minutes; it is hidden because state.running is empty,
  // and the same code appears once a node is set.
  EXPECT_TRUE(off["pairing"].is_null()) << "no code while no node runs";
  EXPECT_EQ(off["settings"].dump(), R"({"enabled":false,"discovery":true,"relay":"off","relayUrl":"","port":47474})");
  EXPECT_EQ(off["lastPaired"].dump(), R"({"displayName":"Laptop","deviceId":"dev9","at":77})");
  ASSERT_EQ(off["workspaces"].size(), 3u);
  EXPECT_EQ(off["workspaces"][1]["name"], "Alpha");
  EXPECT_EQ(off["workspaces"][2].dump(), R"({"teamId":"tb","name":"beta","lastSyncAt":70,"devices":2})");
  EXPECT_TRUE(off["workspaces"][1]["lastSyncAt"].is_null());
  EXPECT_EQ(off["workspaces"][1]["devices"], 0);

  NetSettings s;
  auto endpoint = p2p::Endpoint::bind(build_endpoint(s, p2p::SecretKey::generate(), 0, true));
  auto node = std::make_shared<RunningNode>();
  node->router = p2p::Router::spawn(endpoint, kSyncAlpn, [](p2p::Connection) -> Task<void> { co_return; });
  state.running = node;
  set_net_state(state, NetPhase::Online, std::nullopt, "UDP port 47474 is in use");
  Json on = block_on(network_status(state));
  std::string id = endpoint->node_id().hex();
  auto port = endpoint->bound_sockets()[0].port();
  EXPECT_EQ(on["state"], "online");
  EXPECT_EQ(on["warning"], "UDP port 47474 is in use");
  EXPECT_EQ(on["nodeId"], id);
  EXPECT_EQ(on["port"], port);
  std::string v4 = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(on["addresses"][0], v4);
  // rfind with position 0 tests for a prefix, so the share address may carry more after the first
  // IPv4 address.
  EXPECT_EQ(on["shareAddress"].get<std::string>().rfind(id + "@" + v4, 0), 0u);
  EXPECT_EQ(on["pairing"]["code"], "ABCD-EFGH-JKLM");
  // The relay state is set directly, so no relay server is needed. The settings still say "off",
  // which shows that relayUrl in the status comes from the endpoint.
  endpoint->set_relay_state(true, "https://relay.example/");
  on = block_on(network_status(state));
  EXPECT_EQ(on["addresses"].back(), "https://relay.example/");
  EXPECT_EQ(on["relayUrl"], "https://relay.example/");
  EXPECT_TRUE(on["relayConnected"].get<bool>());
  block_on(node->router->shutdown());
}

}  // namespace

namespace {

TEST(NetLifecycle, StopFreesThePortAndWatcherEnds) {
  NetState state;
  int events = 0;
  state.notify_change = [&](bool) { ++events; };
  EXPECT_THROW(running_node(state), AppError);
  block_on(stop_networking(state));
  EXPECT_EQ(events, 1) << "a stop with nothing running still raises one event";

  NetSettings s;
  auto endpoint = p2p::Endpoint::bind(build_endpoint(s, p2p::SecretKey::generate(), 0, true));
  auto where = endpoint->bound_sockets()[0];
  auto node = std::make_shared<RunningNode>();
  node->router = p2p::Router::spawn(endpoint, kSyncAlpn, [](p2p::Connection) -> Task<void> { co_return; });
  state.running = node;
  // Gives the stop something to clear; the set is expected to be empty afterwards.
  state.nearby.lock()->insert(std::string(64, 'a'));
  EXPECT_EQ(running_node(state).endpoint, endpoint);

  std::atomic<int> changes{0};
  // The watcher runs on the runtime's own context, hence the atomic counter, and the future tells
  // when the coroutine has ended.
  auto done = asio::co_spawn(Runtime::get().io(), watch_endpoint(endpoint, [&](bool) { ++changes; }), asio::use_future);
  endpoint->set_relay_state(true, "https://relay.example/");
  // Polls for at most 200 times 5 ms, about one second, since the change arrives from another
  // thread.
  for (int i = 0; i < 200 && changes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(changes.load(), 1);

  set_net_state(state, NetPhase::Online, std::nullopt, std::nullopt);
  // Drops the event raised by going online, so the 1 expected below belongs to the stop alone.
  events = 0;
  block_on(stop_networking(state));
  EXPECT_EQ(events, 1);
  EXPECT_EQ(state.status.lock()->phase, NetPhase::Off);
  EXPECT_TRUE(state.nearby.lock()->empty());
  EXPECT_FALSE(state.running);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the watcher ends with the endpoint";
  // The port is free at once.
  boost::asio::io_context io;
  // This constructor binds and throws if the address is still taken. The test still holds its
  // endpoint pointer here, so the port must have been freed by the stop itself, not by the
  // endpoint's destruction.
  boost::asio::ip::udp::socket again(io, where);
  EXPECT_EQ(again.local_endpoint(), where);
}

}  // namespace
