/*
 * Flushes the outbox with every exception caught, because then_sign_changes awaits this while it
 * still holds the write's own error or result, which a throw here would replace. Sync is woken
 * through the signal in the shared SyncState.
 */
#include "state/after_change.hpp"

#include "state/app_state.hpp"

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "oplog/flush.hpp"
#include "state/net_state.hpp"
#include "vault/vault.hpp"

namespace spindlecrest {

Task<std::size_t> sign_pending_changes(db::Pool& pool, Vault& vault, SyncState& sync) {
  std::size_t written = 0;
  try {
    written = co_await oplog::flush(pool, vault);
  } catch (const AppError& e) {
    log::error(log::kLib, "could not sign changes: {}", log::safe(e.display()));
    co_return 0;
  } catch (const std::exception& e) {
    // A poisoned lock, an allocation failure, a library's own exception: the write stands.
    log::error(log::kLib, "could not sign changes: {}", log::safe(e.what()));
    co_return 0;
  } catch (...) {
    log::error(log::kLib, "could not sign changes: {}", "unknown failure");
    co_return 0;
  }
  // An empty flush leaves the sync loop asleep, as there is nothing new to send.
  if (written > 0) sync.wake.notify();
  co_return written;
}

Task<void> sign_pending_changes(AppState& state) {
  co_await sign_pending_changes(*state.db, *state.vault, *state.net.sync);
}

Task<void> after_membership_change(NetState& net) {
  // Asked for first, so the sync pass need not wait until the judging ends.
  wake_sync(net);
  co_await net.sync->served.judge_all();
}

}  // namespace spindlecrest
