// The jump-host chain of a connection.
#pragma once

#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "records/connections.hpp"

namespace spindlecrest {

inline constexpr std::size_t kMaxJumpHosts = 7;

// The connection and its jump hosts, target first and outermost jump host last. A jump host that
// no longer exists ends the chain. Validation "Jump hosts form a loop", "Too many jump hosts (the
// limit is 7)", "Jump host not found in this workspace"; NotFound "connection" for the target.
Task<std::vector<Connection>> resolve_hops(db::Handle& db, std::string connection_id);

}  // namespace spindlecrest
