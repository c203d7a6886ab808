// The sync loop: passes over every device that may be synced, at start, every minute and soon
// after a wake-up, with a growing back-off for devices whose exchange keeps failing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/locks.hpp"
#include "net/connect/connect.hpp"

namespace spindlecrest::net {

// The instants and waits of the loop and the back-off; tests run them on virtual time.
class SyncClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SyncClock() = default;
  virtual time_point now() const = 0;
  // True when a wake-up was taken before `until`, false when `until` came first.
  virtual Task<bool> wait_for_wake(AsyncSignal& wake, time_point until) = 0;
  virtual Task<void> sleep_until(time_point until) = 0;
};

// The runtime's steady clock and timers.
std::shared_ptr<SyncClock> steady_sync_clock();

struct SyncTimings {
  NetTimings net;
  std::shared_ptr<SyncClock> clock = steady_sync_clock();
};

struct SyncReport {
  std::uint64_t peers = 0;
  std::uint64_t synced = 0;
  std::uint64_t pulled = 0;
  std::uint64_t pushed = 0;
  std::vector<std::string> errors;  // in the order the failures arrived
  bool operator==(const SyncReport&) const = default;
};

// {"peers", "synced", "pulled", "pushed", "errors"} in this order.
Json sync_report_json(const SyncReport& report);

// How long the loop leaves a device alone after `failures` failed exchanges in a row: the base
// doubling per failure (five doublings at most), capped.
std::chrono::milliseconds sync_backoff(std::uint32_t failures, const NetTimings& timings);

// One pass over the devices that may be synced, all at once; never fails, every failure is in
// the report. `force` ignores the back-off. Passes never overlap.
Task<SyncReport> sync_all(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<SyncProtocol> handler, bool force,
                          const SyncTimings& timings = {});

// A pass at once, then one per interval and one a delay after each wake-up. Ends when cancelled,
// or once `stopped` says so; whoever sets that wakes the loop so that a wait ends at once.
Task<void> run_sync_loop(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<SyncProtocol> handler,
                         SyncTimings timings = {}, std::function<bool()> stopped = {});

}  // namespace spindlecrest::net
