// Sync passes and the loop that runs them: the choice of devices, the back-off, the report,
// the wake-up rules and the loop's timing on virtual time; sync_now.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "commands/registry.hpp"
#include "net/node/lifecycle.hpp"
#include "net/sync/loop.hpp"
#include "net_sync/sync_node.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "support/dispatch.hpp"
#include "support/eventually.hpp"
#include "support/null_shell.hpp"
#include "support/sync_loop.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;
using namespace std::chrono_literals;
using sc_test::Node;
using sc_test::team_of;

namespace {

// Time that moves only when the test says so; waits poll it.
class VirtualClock final : public SyncClock {
 public:
  enum class Kind { Tick, Delay };
  struct Wait {
    Kind kind;
    std::chrono::milliseconds at;
    bool operator==(const Wait&) const = default;
  };

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return start_ + now_;
  }
  std::chrono::milliseconds elapsed() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance_to(std::chrono::milliseconds at) {
    std::lock_guard lock(mutex_);
    now_ = at;
  }
  std::optional<Wait> waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  Task<bool> wait_for_wake(AsyncSignal& wake, time_point until) override {
    set_waiting(Wait{Kind::Tick, offset(until)});
    while (true) {
      if (wake.try_take()) break;
      if (now() >= until) {
        set_waiting(std::nullopt);
        co_return false;
      }
      co_await pause();
    }
    set_waiting(std::nullopt);
    co_return true;
  }
  Task<void> sleep_until(time_point until) override {
    set_waiting(Wait{Kind::Delay, offset(until)});
    while (now() < until) co_await pause();
    set_waiting(std::nullopt);
  }

 private:
  std::chrono::milliseconds offset(time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - start_);
  }
  void set_waiting(std::optional<Wait> w) {
    std::lock_guard lock(mutex_);
    waiting_ = w;
  }
  static Task<void> pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }

  mutable std::mutex mutex_;
  const time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds now_{0};
  std::optional<Wait> waiting_;
};

SyncTimings virtual_timings(std::shared_ptr<VirtualClock> clock) {
  SyncTimings t;
  t.clock = std::move(clock);
  t.net.dial = 2s;
  t.net.request = 5s;
  return t;
}

// Records the instant each pass starts.
struct PassLog {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> starts;
  bool in_pass = false;

  void watch(Node& node, const VirtualClock& clock) {
    node.protocol->notify_change = [this, &node, &clock](bool data) {
      if (data) return;
      std::lock_guard lock(mutex);
      const bool syncing = node.protocol->sync->syncing.load();
      if (syncing && !in_pass) starts.push_back(clock.elapsed());
      in_pass = syncing;
    };
  }
  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard lock(mutex);
    return starts;
  }
};

using Wait = VirtualClock::Wait;
using Kind = VirtualClock::Kind;
using Ms = std::vector<std::chrono::milliseconds>;

TEST(SyncLoop, PassesAtStartEveryPeriodAndOnceAfterWakeUps) {
  Node a("loop");
  auto clock = std::make_shared<VirtualClock>();
  PassLog passes;
  passes.watch(a, *clock);
  auto wait_is = [&](std::optional<Wait> w) {
    EXPECT_TRUE(sc_test::eventually([&] { return clock->waiting() == w; }, 20s, 1ms)) << (w ? w->at.count() : -1);
  };
  auto& sync = *a.protocol->sync;
  sc_test::SyncLoopRun run(a.endpoint, a.protocol, virtual_timings(clock));

  // The first pass at once; a wake-up while waiting gives a pass a delay later and leaves the timer.
  wait_is(Wait{Kind::Tick, 60s});
  EXPECT_EQ(passes.taken(), (Ms{0ms}));
  clock->advance_to(10s);
  sync.wake.notify();
  wait_is(Wait{Kind::Delay, 11'500ms});
  clock->advance_to(11'500ms);
  wait_is(Wait{Kind::Tick, 60s});
  EXPECT_EQ(passes.taken(), (Ms{0ms, 11'500ms}));

  // Three wake-ups during a pass: one further pass, a delay after it ended.
  {
    auto held = block_on(sync.failures_lock.lock());
    sync.wake.notify();
    wait_is(Wait{Kind::Delay, 13s});
    clock->advance_to(13s);
    wait_is(std::nullopt);
    for (int i = 0; i < 3; ++i) sync.wake.notify();
    clock->advance_to(20s);
  }
  wait_is(Wait{Kind::Delay, 21'500ms});
  clock->advance_to(21'500ms);
  wait_is(Wait{Kind::Tick, 60s});
  EXPECT_EQ(passes.taken(), (Ms{0ms, 11'500ms, 20s, 21'500ms}));

  // A tick that fell due during a pass is taken right after it; the next one a period later.
  {
    auto held = block_on(sync.failures_lock.lock());
    clock->advance_to(60s);
    wait_is(std::nullopt);
    clock->advance_to(130s);
  }
  wait_is(Wait{Kind::Tick, 190s});
  EXPECT_EQ(passes.taken(), (Ms{0ms, 11'500ms, 20s, 21'500ms, 130s, 130s}));
  clock->advance_to(190s);
  wait_is(Wait{Kind::Tick, 250s});
  EXPECT_EQ(passes.taken().size(), 7u);
}

// A peer row as an introduction leaves it, without addresses unless given.
void introduced(Node& at, const std::string& node_id, const Identity& who) {
  block_on(peers::upsert_peer_from_cert(
      at.pool(),
      peers::CertPeer{node_id, who.user_id, who.device_id, "Dev", sc_test::Device::blob(who.signing_key.span())},
      1000));
}

// A device met before: its address and its introduction.
void met(Node& at, const Node& other) {
  at.knows(other);
  introduced(at, other.node(), other.me);
}

std::string random_node() { return to_hex(random_key<WorkspaceKey>().key.bytes); }

TEST(SyncAll, TriesIntroducedDevicesOfKnownUsersAndBacksOffFailingOnes) {
  Node a("all-a"), b("all-b"), c("all-c");
  auto team = team_of(a, b);
  admit(a, c, team, "EDITOR", "C");
  // Never tried: only discovered, a key that no longer matches, an unknown user, this very node.
  block_on(peers::record_discovered(a.pool(), random_node()));
  Identity changed = generate_identity(b.me.user_id, new_ulid_string());
  introduced(a, random_node(), changed);
  introduced(a, random_node(), generate_identity(new_ulid_string(), new_ulid_string()));
  introduced(a, a.node(), a.me);
  // Tried: b, which answers; c, whose row has no address.
  met(a, b);
  introduced(a, c.node(), c.me);

  auto clock = std::make_shared<VirtualClock>();
  auto timings = virtual_timings(clock);
  auto pass = [&](bool force) { return block_on(sync_all(a.endpoint, a.protocol, force, timings)); };
  const int events = a.network_changes;
  auto first = pass(false);
  EXPECT_EQ(first.peers, 2u);
  EXPECT_EQ(first.synced, 1u);
  ASSERT_EQ(first.errors.size(), 1u);
  EXPECT_EQ(block_on(peers::peer_by_node_id(a.pool(), c.node()))->sync_error, first.errors[0]);
  EXPECT_TRUE(block_on(peers::peer_by_node_id(a.pool(), b.node()))->last_sync_at.has_value());
  EXPECT_GE(a.network_changes - events, 4) << "start, one per device, end";

  // Each further failure waits longer, up to ten minutes; the loop's passes skip c until then.
  auto& failures = a.protocol->sync->failures;
  const std::chrono::seconds waits[] = {30s, 60s, 120s, 240s, 480s, 600s, 600s};
  for (std::uint32_t n = 1; n <= 7; ++n) {
    ASSERT_EQ(failures.at(c.node()).count, n);
    const auto retry = failures.at(c.node()).retry_at - clock->now();
    EXPECT_EQ(retry, waits[n - 1]) << n;
    if (n == 7) break;
    clock->advance_to(clock->elapsed() + std::chrono::duration_cast<std::chrono::milliseconds>(retry) - 1ms);
    auto early = pass(false);
    EXPECT_EQ(early.peers, 1u) << "only b";
    EXPECT_TRUE(early.errors.empty());
    clock->advance_to(clock->elapsed() + 1ms);
    EXPECT_EQ(pass(false).peers, 2u);
  }
  // A manual pass tries it anyway; a success removes the entry, so the next failure waits 30 s.
  EXPECT_EQ(pass(true).errors.size(), 1u);
  EXPECT_EQ(failures.at(c.node()).count, 8u);
  a.knows(c);
  auto both = pass(true);
  EXPECT_EQ(both.synced, 2u);
  EXPECT_FALSE(failures.contains(c.node()));
  a.exec("UPDATE peers SET addresses = '[]' WHERE node_id = ?", c.node());
  EXPECT_EQ(pass(false).errors.size(), 1u);
  EXPECT_EQ(failures.at(c.node()).retry_at - clock->now(), 30s);
}

std::vector<std::string> names_in(Node& d, const std::string& team) {
  std::vector<std::string> out;
  for (const auto& row : d.query("SELECT name FROM connections WHERE team_id = ? ORDER BY name", team))
    out.push_back(row.get<std::string>(0));
  return out;
}

TEST(SyncAll, ADeviceIsDialledBackWhereItCameFromAlsoAfterItMoved) {
  Node a("back-a"), b("back-b");
  auto team = team_of(a, b);
  // Only b knows where a is; a learns b's address from b's connection.
  b.sync_with(a);
  auto row = block_on(peers::peer_by_node_id(a.pool(), b.node()));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->addresses, "[]");
  EXPECT_EQ(row->learned_address, b.address());

  auto clock = std::make_shared<VirtualClock>();
  auto timings = virtual_timings(clock);
  auto pass = [&](Node& n) { return block_on(sync_all(n.endpoint, n.protocol, false, timings)); };
  a.insert_connection(team, "from a");
  a.flush();
  auto out = pass(a);
  EXPECT_EQ(out.synced, 1u) << (out.errors.empty() ? "" : out.errors.front());
  EXPECT_EQ(names_in(b, team), (std::vector<std::string>{"from a"}));

  // a comes back on another port: b's dial to the old one fails and b holds back; a's own
  // pass reaches b, so b meets a at its new address at b's next pass.
  a.stop_serving();
  a.endpoint = p2p::Endpoint::bind(a.config({boost::asio::ip::make_address("127.0.0.1"), 0}));
  a.router = p2p::Router::spawn(a.endpoint, kSyncAlpn, a.serve(a.protocol));
  ASSERT_NE(a.address(), block_on(peers::peer_by_node_id(b.pool(), a.node()))->learned_address);
  EXPECT_EQ(pass(b).errors.size(), 1u);
  EXPECT_EQ(pass(b).peers, 0u) << "held back after the failure";
  a.insert_connection(team, "after the move");
  a.flush();
  EXPECT_EQ(pass(a).synced, 1u);
  EXPECT_EQ(block_on(peers::peer_by_node_id(b.pool(), a.node()))->learned_address, a.address());
  b.insert_connection(team, "from b");
  b.flush();
  auto back = pass(b);
  EXPECT_EQ(back.peers, 1u) << "no longer held back";
  EXPECT_EQ(back.synced, 1u) << (back.errors.empty() ? "" : back.errors.front());
  EXPECT_EQ(names_in(a, team), (std::vector<std::string>{"after the move", "from a", "from b"}));
}

TEST(SyncAll, ReportsALockedVaultAndPassesWithNoDevice) {
  Node a("report");
  auto clock = std::make_shared<VirtualClock>();
  auto none = block_on(sync_all(a.endpoint, a.protocol, false, virtual_timings(clock)));
  EXPECT_EQ(none, SyncReport{});
  EXPECT_EQ(a.network_changes, 2);
  EXPECT_FALSE(a.protocol->sync->syncing);

  a.protocol->vault = new_vault();
  auto locked = block_on(sync_all(a.endpoint, a.protocol, true, virtual_timings(clock)));
  EXPECT_EQ(sync_report_json(locked).dump(),
            R"({"peers":0,"synced":0,"pulled":0,"pushed":0,"errors":["crypto error: the vault is locked"]})");
  EXPECT_EQ(a.network_changes, 4);
}

TEST(SyncAll, WakesTheLoopWhenOneOfSeveralDevicesBroughtChanges) {
  Node a("wake-a"), b("wake-b"), c("wake-c");
  auto team = team_of(a, b);
  a.add_user(c.me, "C");
  a.add_member(team, c, "EDITOR");
  block_on(membership::maintain_team(a.pool(), *a.vault, {team}));
  a.flush();
  c.add_user(a.me, "Admin");
  c.add_user(b.me, "B");
  b.add_user(c.me, "C");
  sc_test::exchange(a, b, team);
  sc_test::exchange(a, c, team);
  met(a, b);
  auto& wake = a.protocol->sync->wake;
  auto timings = virtual_timings(std::make_shared<VirtualClock>());
  auto pass = [&] { return block_on(sync_all(a.endpoint, a.protocol, false, timings)); };

  b.add_connections(team, 5);
  auto one = pass();
  EXPECT_EQ(one.pulled, 5u);
  EXPECT_FALSE(wake.try_take()) << "nobody to pass them on to";

  met(a, c);
  b.add_connections(team, 3);
  auto two = pass();
  EXPECT_EQ(two.peers, 2u);
  EXPECT_EQ(two.pulled, 3u);
  // c gets the first five, and b's newest when a pulled them before it pushed to c.
  EXPECT_GE(two.pushed, 5u);
  EXPECT_LE(two.pushed, 8u);
  EXPECT_TRUE(wake.try_take());
}

TEST(SyncNow, SignsPendingChangesAndSyncsDespiteTheBackOff) {
  Node a("now-a"), b("now-b");
  auto team = team_of(a, b);
  met(a, b);
  AppState state;
  state.db = a.db.pool;
  state.vault = a.vault;
  state.net.loopback_only = true;
  state.net.spawn_sync_loop = false;
  sc_test::NullShell shell;
  Dispatcher d{state, shell};
  register_net_commands(d);

  auto off = sc_test::call(d, "sync_now", Json::object());
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.text, "Peer networking is off");

  block_on(settings::set_app_setting(a.pool(), "net.settings", R"({"enabled":true,"port":0})"));
  state.net.pool = state.db;
  state.net.vault = state.vault;
  block_on(start_networking(state.net));
  a.insert_connection(team, "not signed yet");
  state.net.sync->failures[b.node()] = SyncFailure{3, std::chrono::steady_clock::now() + 1h};
  auto report = sc_test::call(d, "sync_now", Json::object());
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.text, R"({"peers":1,"synced":1,"pulled":0,"pushed":1,"errors":[]})");
  EXPECT_FALSE(state.net.sync->failures.contains(b.node()));
  block_on(stop_networking(state.net));
}

TEST(SyncLoop, RunsWithTheNodeAndEndsWithIt) {
  Node a("with-node");
  NetState net;
  net.pool = a.db.pool;
  net.vault = a.vault;
  net.loopback_only = true;
  std::atomic<int> events = 0;
  net.notify_change = [&](bool) { ++events; };
  block_on(settings::set_app_setting(a.pool(), "net.settings", R"({"enabled":true,"port":0})"));
  block_on(start_networking(net));
  // The first pass runs at once: syncing on, then off.
  EXPECT_TRUE(sc_test::eventually([&] { return events >= 4 && !net.sync->syncing; }, 20s, 1ms));
  auto stopped = std::async(std::launch::async, [&] { block_on(stop_networking(net)); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the loop ended with the node";
  stopped.wait();
}

}  // namespace
