// Members of a team: the list, role changes, removal (with a key rotation and the exposure report)
// and leaving. Every change is a row update of team_members that the flush signs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "db/teams.hpp"
#include "membership/exposure.hpp"

namespace spindlecrest {
class Vault;
struct AppState;
}  // namespace spindlecrest

namespace spindlecrest::membership {

struct TeamMember {
  std::string user_id;
  std::string display_name;
  Role role = Role::Reader;
  std::string fingerprint;
  bool is_me = false;
  std::optional<std::string> added_by_name;  // null for the founder and unknown adders
  std::int64_t created_at = 0;
  // Why this device's user may not remove or change the role of the member (an admin senior to
  // them), or none.
  std::optional<std::string> refusal;
};

// {userId, displayName, role, fingerprint, isMe, addedByName, createdAt, refusal}
void to_json(Json& j, const TeamMember& m);

// Live members: admins, editors, then readers, each by name without regard to case.
Task<std::vector<TeamMember>> list_team_members(db::Pool& pool, Vault& vault, std::string team_id);
// Live members, or live admins only.
Task<std::int64_t> count_members(db::Handle& db, std::string team_id, bool admins_only);

enum class SeniorAct { Remove, ChangeRole, AddBack };
// Why `author` may not act so on the member `user_id`: they are an admin senior to the author
// (or were, when removed), and the change would not count. None when it would. Pending changes
// are signed first, so that the log says what this device knows.
Task<std::optional<std::string>> senior_refusal(db::Pool& pool, Vault& vault, std::string team_id, std::string author,
                                                std::string user_id, SeniorAct act);

Task<void> set_member_role(AppState& state, std::string team_id, std::string user_id, Role role);
Task<ExposureReport> remove_member(AppState& state, std::string team_id, std::string user_id);
// The removal row alone, as remove_member and leave_team write it: pending changes signed first,
// then is_deleted and seen_through (the newest of the member's timestamps that count here; the
// member's operations stamped later never count). No checks, no rotation, not signed yet.
Task<void> write_removal(db::Pool& pool, Vault& vault, std::string team_id, std::string user_id);
Task<void> leave_team(AppState& state, std::string team_id);

}  // namespace spindlecrest::membership
