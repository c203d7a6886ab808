// The networking part of the application state: what the rest of the program reaches of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/locks.hpp"
#include "core/secret.hpp"
#include "state/served.hpp"

namespace spindlecrest {

namespace net {
struct RunningNode;
}
namespace db {
class Pool;
}
class Vault;

// The deadlines and periods of peer networking; tests shorten them.
struct NetTimings {
  // Establishing a connection, and one request/response exchange (the introduction included).
  std::chrono::milliseconds dial{10'000};
  std::chrono::milliseconds request{30'000};
  // One whole sync exchange with a device, from its welcome to the last answer.
  std::chrono::milliseconds exchange{300'000};
  // How long a refused connection stays open for its answer to be taken.
  std::chrono::milliseconds refusal_delivery{5'000};
  // A non-manual peer row unseen for this long goes at the next start.
  std::chrono::milliseconds stale_peer{std::chrono::hours(24 * 30)};
  // The sync loop: a pass every interval, one wake_delay after a wake-up; a failing device is
  // skipped for backoff_base doubling per failure in a row, at most backoff_max.
  std::chrono::milliseconds sync_interval{60'000};
  std::chrono::milliseconds wake_delay{1'500};
  std::chrono::milliseconds backoff_base{30'000};
  std::chrono::milliseconds backoff_max{600'000};
  // How long a local-discovery announcement stays valid.
  std::chrono::seconds discovery_ttl{120};
};

struct SyncFailure {
  std::uint32_t count = 1;
  std::chrono::steady_clock::time_point retry_at;
};

struct SyncState {
  // The sync loop's wake-up: one stored notification, several count as one.
  AsyncSignal wake;
  // True while a sync pass runs.
  std::atomic<bool> syncing{false};
  // Held by a pass from its start to its end, which makes passes exclusive.
  AsyncMutex failures_lock{"sync failures lock"};
  std::map<std::string, SyncFailure> failures;
  // Devices that reached this one from a new address: the next pass forgets their failures.
  Guarded<std::set<std::string>> reached{"reached devices lock"};
  // The connections the sync server serves, judged again whenever membership may have changed.
  ServedConnections served;
};

enum class NetPhase { Off, Starting, Online, Error };

struct NetStatusText {
  NetPhase phase = NetPhase::Off;
  std::optional<std::string> error;    // only in Error
  std::optional<std::string> warning;  // only in Online
};

// The monotonic clock pairing offers are judged on; wall-clock changes do not move it, tests do.
class MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load());
  }
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// What one source (`p2p::Source`) did with the shown code.
struct PairingUse {
  std::uint32_t starts = 0;
  bool guessed = false;  // sent a wrong proof
  bool relayed = false;
  // Its last start, in the code's count of starts.
  std::uint64_t last_start = 0;
};

struct PairingOffer {
  SecretString code;  // 12 characters, no separators
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t generation = 0;
  std::int64_t expires_at = 0;
  // Wrong proofs the code survives.
  std::uint8_t tries_left = 5;
  // By the source's text.
  std::map<std::string, PairingUse> by_source;
  std::uint8_t relayed_guesses = 0;
  std::uint64_t starts = 0;

  std::size_t relayed_sources() const {
    return static_cast<std::size_t>(
        std::count_if(by_source.begin(), by_source.end(), [](const auto& e) { return e.second.relayed; }));
  }
};

struct LastPaired {
  std::string display_name;
  std::string device_id;
  std::int64_t at = 0;
};

struct PairingSlot {
  std::optional<PairingOffer> offer;
  std::optional<LastPaired> last_paired;
  std::uint64_t generation = 0;
};

struct NetState {
  // Shared with the application state.
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<Vault> vault;
  // Emits "data-changed" (true) or "network-changed" (false) to every page; never fails.
  std::function<void(bool data)> notify_change = [](bool) {};
  std::shared_ptr<SyncState> sync = std::make_shared<SyncState>();
  Guarded<NetStatusText> status{"status lock"};
  // Held for a whole start or stop of networking and by every reader of the running node.
  AsyncMutex running_lock{"network state lock"};
  std::shared_ptr<net::RunningNode> running;
  // Node ids (lower-case hex) of devices currently seen on the local network.
  Guarded<std::set<std::string>> nearby{"nearby lock"};
  Guarded<PairingSlot> pairing{"pairing lock"};
  std::shared_ptr<MonotonicClock> clock = std::make_shared<MonotonicClock>();
  bool spawn_sync_loop = true;
  bool loopback_only = false;
  NetTimings timings;
  // Set only by the test host: what share_address answers instead of the running node's address.
  Guarded<std::optional<std::string>> share_address_set{"share address lock"};
};

// Asks the sync loop for a pass soon; never waits, never fails.
inline void wake_sync(NetState& net) { net.sync->wake.notify(); }

}  // namespace spindlecrest
