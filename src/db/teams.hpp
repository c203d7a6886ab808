// Workspaces, the local user's role in each, and the write guards of local changes.
//
// Every function runs on the handle it is given (the pool, a held connection or an open
// transaction, which then sees the membership as of that transaction) and opens no transaction.
// The local user is the one whose id the setting identity.user_id holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "db/role.hpp"

namespace spindlecrest::db {

struct Team {
  std::string team_id;
  std::string name;
  std::string description;
  bool is_personal = false;
  std::optional<Role> role;   // none when the local user is not a live member
  std::int64_t members = 0;   // live members; 1 for the Personal workspace
  bool removed = false;       // another member ended the local user's membership
  std::int64_t not_kept = 0;  // operations made on this device that do not count
};

// {teamId, name, description, isPersonal, role (text or null), members, removed, notKept}
void to_json(Json& j, const Team& team);

// Live workspaces: the Personal workspace first, then by name without regard to ASCII case.
Task<std::vector<Team>> query_teams(Handle& db);
// NotFound "workspace" when there is no live workspace with that id.
Task<Team> find_team(Handle& db, std::string team_id);
// ADMIN in the Personal workspace; otherwise the local user's live membership role.
Task<std::optional<Role>> my_role(Handle& db, std::string team_id);
// The live role of one member (team_members of that team and user, not deleted), or none for no
// row or a role text that is not a role.
Task<std::optional<Role>> member_role(Handle& db, std::string team_id, std::string user_id);
// The same, only when that member row carries this signing key: a device speaks for a member of
// a workspace only with the key the workspace knows.
Task<std::optional<Role>> member_role_with_key(Handle& db, std::string team_id, std::string user_id, Blob signing_key);
// Validation "You're no longer a member of this team" or "You're a Reader in this team, so you
// can't change it" unless the local user is an editor or admin.
Task<void> require_writer(Handle& db, std::string team_id);
// Validation "Only a team's admins can do that" unless the local user is an admin.
Task<void> require_admin(Handle& db, std::string team_id);
// The given live workspace (NotFound "workspace"), or without one the Personal workspace.
Task<std::string> resolve_workspace(Handle& db, std::optional<std::string> team_id);
// The live Personal workspace (the oldest, should there be several); NotFound "personal workspace".
Task<std::string> personal_team_id(Handle& db);
// Whether the user holds a wrapped copy of the live workspace's current key.
Task<bool> holds_current_key(Handle& db, std::string team_id, std::string user_id);
// Live workspaces whose current key the user holds, by team id.
Task<std::vector<std::string>> teams_holding_current_key(Handle& db, std::string user_id);
// Live workspaces where the user holds the current key or is a live member, by team id; none the
// user was removed from.
Task<std::vector<std::string>> teams_shared_with(Handle& db, std::string user_id);
// A user is removed from a workspace when the latest DELETE of its member row in the log was
// written by another member (one who left is not removed). Live workspaces the user was removed
// from, by team id.
Task<std::vector<std::string>> teams_removed_from(Handle& db, std::string user_id);
// The log position of the user's removal from the live workspace, or none; with a signing key,
// only when the removed member row carries it.
Task<std::optional<std::int64_t>> removal_position(Handle& db, std::string team_id, std::string user_id,
                                                   std::optional<Blob> signing_key = std::nullopt);
// Deletes the workspace's records: connections (with their tag links and local state),
// credentials, tags and known hosts. Its row, members, keys and log stay. Meant for a transaction
// with deferred foreign keys.
Task<void> delete_workspace_records(Handle& db, std::string team_id);
// Moves the workspace's records (credentials, connections, tags, their links, known hosts) to
// the workspace `to`; their operations stay where they are. Meant for a transaction with
// deferred foreign keys.
Task<void> move_workspace_records(Handle& db, std::string from, std::string to);
// Gives the Personal workspace the id `team_id` (one another library of this user holds), with
// its records and the changes waiting to be signed, when none of its changes were signed yet;
// whether it now has that id. Meant for a transaction.
Task<bool> take_personal_team_id(Handle& db, std::string team_id);

}  // namespace spindlecrest::db
