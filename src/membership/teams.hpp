// Teams: creating one (its founder is its first admin), renaming and describing it, and removing
// a team the user has left from this device.
#pragma once

#include <set>
#include <string>

#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "db/teams.hpp"

namespace spindlecrest {
class Vault;
}

namespace spindlecrest::membership {

// Trimmed; Validation "Give the team a name" when empty, "Team names are 64 characters at most" past 64
// scalar values.
std::string team_name(std::string_view name);

// A new shared team: its row, the founder's ADMIN row and a first key wrapped for the founder, in one
// transaction; the vault then holds the key; flushed.
Task<db::Team> create_team(db::Pool& pool, Vault& vault, std::string name, std::string description);
// Admins only; the Personal workspace keeps its name and description. Flushed.
Task<db::Team> update_team(db::Pool& pool, Vault& vault, std::string team_id, std::string name,
                           std::string description);
// Deletes every row of a team the user is no longer a member of and remembers its id.
Task<void> remove_team_from_device(db::Pool& pool, std::string team_id);

// The ids of the "teams.forgotten" setting; empty when absent or not an array of texts.
Task<std::set<std::string>> forgotten_teams(db::Handle& db);

}  // namespace spindlecrest::membership
