/*
 * Keeps this device in step with its known devices by running sync passes on a timer and on wake
 * signals. run_sync_loop decides when; sync_all does one pass: it picks the devices that are due,
 * starts an exchange with each side by side, and gathers the results through a channel. The
 * failure counts in handler->sync outlive a pass and set how long a failing device is left alone.
 * A pass holds failures_lock from start to end, so two passes never overlap.
 */
#include "net/sync/loop.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "net/cert/cert.hpp"
#include "net/peers/peers.hpp"
#include "net/sync/sync.hpp"

namespace spindlecrest::net {

namespace {

class SteadyClock final : public SyncClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  Task<bool> wait_for_wake(AsyncSignal& wake, time_point until) override {
    // Rounds up so that the wait doesn't end before until: 0.4 ms left becomes 1 ms, where
    // rounding down would give 0 and return at once. A deadline already past takes a pending wake
    // without waiting.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now());
    if (left.count() <= 0) co_return wake.try_take();
    co_return co_await wake.wait_for(left);
  }
  Task<void> sleep_until(time_point until) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// What one device's exchange gave: the outcome, the failure, or nothing when it panicked.
struct PeerResult {
  std::string node_id;
  std::variant<std::monostate, PeerSyncOutcome, AppError> result;
};

using Results = asio::experimental::concurrent_channel<void(boost::system::error_code, PeerResult)>;

// Has to hand back a result even on an unexpected exception, since sync_all waits for one per
// exchange and would hang on a missing one. It runs detached, so its arguments are held by value
// or shared pointer.
Task<void> run_exchange(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<SyncProtocol> handler,
                        std::string node_id, NetTimings timings, std::shared_ptr<Results> results) {
  PeerResult out{node_id, std::monostate{}};
  try {
    // Named first: g++ 12 mishandles a co_await inside a larger expression.
    PeerSyncOutcome outcome = co_await sync_peer(*endpoint, *handler, node_id, timings);
    out.result = std::move(outcome);
  } catch (const AppError& e) {
    out.result = e;
  } catch (...) {
    report_task_failure("sync with " + node_id, std::current_exception());
  }
  // The channel holds one result per exchange, so this never waits.
  results->try_send(boost::system::error_code{}, std::move(out));
}

// The introduced devices of this user or of known teammates, most recently seen first.
Task<std::vector<std::string>> candidates(const SyncProtocol& handler) {
  const std::string own_user = handler.vault->vault_identity()->user_id;
  std::vector<std::string> out;
  auto rows = co_await peers::list_peer_rows(*handler.pool);
  for (const auto& row : rows) {
    if (!row.user_id || !row.user_key || row.node_id == handler.node_id) continue;
    auto trust = co_await peer_trust(*handler.pool, own_user, *row.user_id, *row.user_key);
    if (trust == Trust::SameUser || trust == Trust::KnownUser) out.push_back(row.node_id);
  }
  co_return out;
}

// A failed write is logged and swallowed, so it can't end the pass while other results are still
// due.
Task<void> record_outcome(const SyncProtocol& handler, const std::string& node_id, peers::SyncOutcome outcome) {
  try {
    co_await peers::record_sync_outcome(*handler.pool, node_id, std::move(outcome));
  } catch (const AppError& e) {
    log::error(log::kSync, "could not record a sync result: {}", e.display());
  }
}

// Clears `syncing` and raises "network-changed" however the pass ends.
struct SyncingFlag {
  const SyncProtocol& handler;
  explicit SyncingFlag(const SyncProtocol& h) : handler(h) {
    handler.sync->syncing.exchange(true);
    handler.notify_change(false);
  }
  ~SyncingFlag() {
    handler.sync->syncing.exchange(false);
    handler.notify_change(false);
  }
  SyncingFlag(const SyncingFlag&) = delete;
  SyncingFlag& operator=(const SyncingFlag&) = delete;
};

}  // namespace

std::shared_ptr<SyncClock> steady_sync_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

Json sync_report_json(const SyncReport& report) {
  Json out = Json::object();
  out["peers"] = report.peers;
  out["synced"] = report.synced;
  out["pulled"] = report.pulled;
  out["pushed"] = report.pushed;
  out["errors"] = report.errors;
  return out;
}

// The wait doubles with each failure in a row: with a base of 10 s, one failure gives 10 s, three
// give 40 s and six or more 320 s, each cut to backoff_max. Stopping at 5 doublings also keeps the
// shift in range.
std::chrono::milliseconds sync_backoff(std::uint32_t failures, const NetTimings& timings) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 5);
  return std::min(timings.backoff_base * (1u << doublings), timings.backoff_max);
}

Task<SyncReport> sync_all(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<SyncProtocol> handler, bool force,
                          const SyncTimings& timings) {
  auto& state = *handler->sync;
  auto guard = co_await state.failures_lock.lock();
  // Declared after guard and so destroyed before it: syncing is cleared while the lock is still
  // held, and can't wipe out the flag of the next pass.
  SyncingFlag flag(*handler);
  SyncReport report;

  std::vector<std::string> nodes;
  std::optional<AppError> failure;
  try {
    auto found = co_await candidates(*handler);
    nodes = std::move(found);
  } catch (const AppError& e) {
    failure = e;
  }
  if (failure) {
    log::error(log::kSync, "sync round failed: {}", log::safe(failure->display()));
    report.errors.push_back(failure->display());
    co_return report;
  }

  // Runs before the filter below, so a device noted in reached can be tried in this pass even if
  // its retry time lies ahead.
  for (const auto& node : std::exchange(*state.reached.lock(), {})) state.failures.erase(node);
  const auto now = timings.clock->now();
  if (!force) {
    std::erase_if(nodes, [&](const std::string& node) {
      auto it = state.failures.find(node);
      return it != state.failures.end() && it->second.retry_at > now;
    });
  }
  report.peers = nodes.size();
  auto executor = co_await asio::this_coro::executor;
  auto results = std::make_shared<Results>(executor, std::max<std::size_t>(nodes.size(), 1));
  // On the runtime itself: the pass may run on a strand, the exchanges run side by side.
  for (const auto& node : nodes)
    asio::co_spawn(Runtime::get().executor(), run_exchange(endpoint, handler, node, timings.net, results),
                   asio::detached);

  for (std::size_t taken = 0; taken < nodes.size(); ++taken) {
    PeerResult done = co_await results->async_receive(asio::use_awaitable);
    if (auto* outcome = std::get_if<PeerSyncOutcome>(&done.result)) {
      state.failures.erase(done.node_id);
      ++report.synced;
      report.pulled += outcome->pulled;
      report.pushed += outcome->pushed;
      peers::SyncOutcome synced = outcome->workspaces;
      co_await record_outcome(*handler, done.node_id, std::move(synced));
    } else if (auto* error = std::get_if<AppError>(&done.result)) {
      auto it = state.failures.find(done.node_id);
      const std::uint32_t count = it == state.failures.end() ? 1 : it->second.count + 1;
      log::warn(log::kSync, "sync with {} failed ({} in a row): {}", log::safe(done.node_id), count,
                log::safe(error->display()));
      state.failures[done.node_id] = SyncFailure{count, timings.clock->now() + sync_backoff(count, timings.net)};
      report.errors.push_back(error->display());
      peers::SyncOutcome failed = error->display();
      co_await record_outcome(*handler, done.node_id, std::move(failed));
    } else {
      // A panicked exchange leaves the failure count as it was and adds nothing to errors, so it
      // shows in the report only as peers exceeding synced plus errors.
      continue;
    }
    handler->notify_change(false);
  }

  // Exchanges run side by side, so one device may have finished before another's changes arrived;
  // a further pass carries them on. A pass that pulls nothing doesn't ask for another.
  if (report.pulled > 0 && report.peers > 1) state.wake.notify();
  if (report.pulled + report.pushed > 0)
    log::info(log::kSync, "sync round: {} of {} devices, {} changes received, {} sent", report.synced, report.peers,
              report.pulled, report.pushed);
  co_return report;
}

Task<void> run_sync_loop(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<SyncProtocol> handler,
                         SyncTimings timings, std::function<bool()> stopped) {
  auto& clock = *timings.clock;
  auto stop = [&] { return stopped && stopped(); };
  auto next_tick = clock.now();
  while (!stop()) {
    bool woken = false;
    // The first pass runs at once, as next_tick starts at now. With an interval of 60 s and a tick
    // due at 60, a pass that ends at 70 is followed by another right away and the next tick is
    // 130, so missed ticks don't pile up.
    if (clock.now() >= next_tick) {
      // Fell due during a pass or a delay: taken now, the next one an interval from now.
      next_tick = clock.now() + timings.net.sync_interval;
    } else {
      woken = co_await clock.wait_for_wake(handler->sync->wake, next_tick);
      // A wake leaves next_tick alone, so frequent changes don't push the regular pass back.
      if (!woken) next_tick += timings.net.sync_interval;
    }
    // Waiting wake_delay lets changes made in quick succession go out in one pass.
    if (woken && !stop()) co_await clock.sleep_until(clock.now() + timings.net.wake_delay);
    if (stop()) break;
    co_await sync_all(endpoint, handler, false, timings);
  }
}

}  // namespace spindlecrest::net
