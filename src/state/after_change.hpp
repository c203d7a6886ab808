// The after-change steps: of the write commands, sign what the outbox collected and, when that
// wrote operations, wake the sync loop; of a change of membership, also judge the served
// connections again.
#pragma once

#include <cstddef>
#include <exception>

#include "core/json.hpp"
#include "core/runtime.hpp"

namespace spindlecrest {

class Vault;
struct AppState;
struct NetState;
struct SyncState;
namespace db {
class Pool;
}

// Never fails: a failed flush is logged as "could not sign changes: {}" and the rows wait in the
// outbox. Returns the number of operations written (0 on failure).
Task<std::size_t> sign_pending_changes(db::Pool& pool, Vault& vault, SyncState& sync);
// The same on the state's pool, vault and sync wake-up.
Task<void> sign_pending_changes(AppState& state);

// After a change of who is a member of a workspace, made here: wakes the sync loop and judges
// every served connection's standing again, so that a member removed or a workspace left counts
// for the connections already open. Never fails.
Task<void> after_membership_change(NetState& net);

// Runs a write command's work, then the after-change step whatever the outcome, then answers.
// `work` is a callable returning Task<Json>; its error is rethrown after the step.
template <class F>
Task<Json> then_sign_changes(AppState& state, F work) {
  std::exception_ptr error;
  Json result;
  try {
    result = co_await work();
  } catch (...) {
    error = std::current_exception();
  }
  co_await sign_pending_changes(state);
  if (error) std::rethrow_exception(error);
  co_return result;
}

}  // namespace spindlecrest
