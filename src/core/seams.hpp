// Points where a test steps into the code to order a race or inject a failure. They exist in
// non-release builds only (SC_TEST_SEAMS); a release build compiles SC_SEAM to nothing.
#pragma once

#ifdef SC_TEST_SEAMS
#include <functional>
#include <mutex>
#include <utility>

#include "core/runtime.hpp"

namespace spindlecrest::seams {

using Seam = std::function<void()>;

// Between update_connection's read of the row and its UPDATE.
inline Seam update_connection_after_read;
// At the start of the op log's flush, with the flush lock held.
inline Seam flush_started;
// On a keychain call's own thread, once the keychain has answered and before the caller hears it.
inline Seam keychain_call_finished;
// Before each bind of a starting node's endpoint; what it throws is the bind's failure.
inline Seam node_bind;

inline std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}

// Runs what a test set, on the calling thread, outside the lock.
inline void run(const Seam& seam) {
  Seam copy;
  {
    std::lock_guard lock(seam_mutex());
    copy = seam;
  }
  if (copy) copy();
}

// Awaits what a test set, on the calling task, outside the lock.
inline Task<void> hold(const std::function<Task<void>()>& seam) {
  std::function<Task<void>()> copy;
  {
    std::lock_guard lock(seam_mutex());
    copy = seam;
  }
  if (copy) co_await copy();
}

// Sets a seam for the life of the object.
class Hook {
 public:
  Hook(Seam& seam, Seam fn) : seam_(seam) { set(std::move(fn)); }
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;
  ~Hook() { set(nullptr); }
  void set(Seam fn) {
    std::lock_guard lock(seam_mutex());
    seam_ = std::move(fn);
  }

 private:
  Seam& seam_;
};

// After the steps of applying a pairing grant a test may fail (13, 14, 20, 27, 29, 30); it throws to fail.
inline std::function<void(int step)> pairing_grant_step;

// Awaited by a port forward's start just before its listen (SC_SEAM_AWAIT).
inline std::function<Task<void>()> forward_start_hold;

// In the connection list's read, after the tags and links are read and before the rows are.
inline Seam connection_list_tags_read;
// Before an invite redemption looks up the joining user; throws to fail the lookup.
inline Seam redeem_user_lookup;
// Awaited by an invite redemption once its checks passed, before its writes (SC_SEAM_AWAIT).
inline std::function<Task<void>()> redeem_before_writes;
// Awaited by a pairing's or a join's exchange once the device welcomed its connection, before its
// first request (SC_SEAM_AWAIT).
inline std::function<Task<void>()> exchange_introduced;
// Awaited by the sync server once a pairing finish was granted, before the grant is written
// (SC_SEAM_AWAIT).
inline std::function<Task<void>()> pair_granted;

}  // namespace spindlecrest::seams

#define SC_SEAM(name) ::spindlecrest::seams::run(::spindlecrest::seams::name)
// In a coroutine: awaits a seam of type std::function<Task<void>()>.
#define SC_SEAM_AWAIT(name) co_await ::spindlecrest::seams::hold(::spindlecrest::seams::name)
#else
#define SC_SEAM(name) \
  do {                \
  } while (0)
#define SC_SEAM_AWAIT(name) \
  do {                      \
  } while (0)
#endif
