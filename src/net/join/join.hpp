// The joining device's side: read an invite link, redeem it on the inviting device and pull the
// team's records over the same connection.
#pragma once

#include <string>

#include "core/runtime.hpp"
#include "db/teams.hpp"

namespace spindlecrest {
struct AppState;
}

namespace spindlecrest::net {

// The joined workspace's summary.
Task<db::Team> join_team(AppState& state, std::string token);

}  // namespace spindlecrest::net
