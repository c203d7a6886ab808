/*
 * Follows jump_host_id outward from the target, one lookup at a time, until a record names no
 * further host or names one that is gone. Loop, length and workspace are checked at each step, so
 * a bad chain fails as a whole.
 */
#include "ssh/hops.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "core/app_error.hpp"

namespace spindlecrest {

Task<std::vector<Connection>> resolve_hops(db::Handle& db, std::string connection_id) {
  std::vector<Connection> chain;
  std::set<std::string> visited;
  std::optional<std::string> current = std::move(connection_id);
  while (current) {
    // Tested before the lookup: A to B to A stops at the second A.
    if (!visited.insert(*current).second) throw AppError::validation("Jump hosts form a loop");
    // The target plus 7 jump hosts makes 8; one more id throws, even if its record no longer
    // exists.
    if (chain.size() >= kMaxJumpHosts + 1) {
      throw AppError::validation(fmt::format("Too many jump hosts (the limit is {})", kMaxJumpHosts));
    }
    std::optional<Connection> next;
    try {
      next = co_await get_connection(db, *current);
    } catch (const AppError& e) {
      // Only a missing jump host is tolerated, leaving `next` empty. A missing target or any other
      // error passes through.
      if (e.kind() != ErrorKind::NotFound || chain.empty()) throw;
    }
    if (!next) break;
    // Synced records skip the editor's check, so a chain may name another workspace's connection.
    if (!chain.empty() && next->team_id != chain.back().team_id) {
      throw AppError::validation("Jump host not found in this workspace");
    }
    // Read before the record is moved into the chain.
    current = next->jump_host_id;
    chain.push_back(std::move(*next));
  }
  co_return chain;
}

}  // namespace spindlecrest
