/*
 * Answers from the database which workspaces there are, who holds which role or key in them and
 * who was removed, and moves or clears a workspace's records. The shared SQL fragments expect the
 * workspace row under the alias `t`, so a query using one must select `FROM teams t`. Lookups give
 * none for a missing role, while the guards built on them throw. A guard's answer holds for a
 * later write only if both run in one transaction. The functions that change records send several
 * statements in a row, so they need the caller's transaction to be all or nothing.
 */
#include "db/teams.hpp"

namespace spindlecrest::db {

namespace {

// The local user's live role in the workspace row `t`, ADMIN for the Personal workspace.
#define SC_MY_ROLE_SQL                                                                \
  "CASE WHEN t.is_personal = 1 THEN 'ADMIN' ELSE (SELECT m.role FROM team_members m " \
  "WHERE m.team_id = t.team_id AND m.is_deleted = 0 "                                 \
  "AND m.user_id = (SELECT value FROM app_settings WHERE key = 'identity.user_id')) END"

// The latest removal of user `u` from the workspace row `t` (its ended membership's counting
// DELETE operation, newest in log order, written by another member), as that operation's log
// position; NULL when none.
#define SC_REMOVAL_SQL(u)                                                                                  \
  "(SELECT o.rowid FROM team_members m JOIN operations_log o ON o.op_id = (SELECT l.op_id "                \
  "FROM operations_log l WHERE l.team_id = m.team_id AND l.target_table = 'team_members' "                 \
  "AND l.record_id = m.user_id AND l.action = 'DELETE' AND l.valid = 1 ORDER BY l.hlc DESC, l.op_id DESC " \
  "LIMIT 1) WHERE m.team_id = t.team_id AND m.user_id = " u                                                \
  " AND m.is_deleted = 1 "                                                                                 \
  "AND o.author_user_id <> m.user_id)"

// NULL when the setting is missing; comparing with it then matches no membership, so `removed`
// comes out false.
#define SC_ME_SQL "(SELECT value FROM app_settings WHERE key = 'identity.user_id')"

// Ends inside its WHERE clause with a trailing space, so a caller appends `AND ...` or `ORDER BY
// ...` directly. The Personal workspace counts as 1 member whatever team_members holds. `not_kept`
// counts operations from this device with valid = 0: of five it wrote, two with valid = 0 give 2.
#define SC_TEAMS_SQL \
  "SELECT t.team_id, t.name, t.description, t.is_personal, " SC_MY_ROLE_SQL                \
  " AS role, " SC_REMOVAL_SQL(SC_ME_SQL) " IS NOT NULL AS removed, "                       \
  "CASE WHEN t.is_personal = 1 THEN 1 ELSE (SELECT COUNT(*) FROM team_members m " \
  "WHERE m.team_id = t.team_id AND m.is_deleted = 0) END AS members, "            \
  "(SELECT COUNT(*) FROM operations_log o WHERE o.team_id = t.team_id AND o.valid = 0 "  \
  "AND o.author_device_id = (SELECT value FROM app_settings WHERE key = 'identity.device_id')) AS not_kept " \
  "FROM teams t WHERE t.is_deleted = 0 "

// A live team whose current key the user ?1 holds.
#define SC_HOLDS_KEY_SQL                                                                             \
  "EXISTS (SELECT 1 FROM team_keys k WHERE k.team_id = t.team_id AND k.key_version = t.key_version " \
  "AND k.recipient_user_id = ?1)"

// Where a statement of SC_TEAMS_SQL has each column, found by name.
struct TeamColumns {
  // A column absent from the SELECT throws a Db error here, so renaming an alias in SC_TEAMS_SQL
  // means renaming it here too.
  explicit TeamColumns(const Row& r)
      : team_id(r.column("team_id")),
        name(r.column("name")),
        description(r.column("description")),
        is_personal(r.column("is_personal")),
        role(r.column("role")),
        members(r.column("members")),
        removed(r.column("removed")),
        not_kept(r.column("not_kept")) {}
  std::size_t team_id, name, description, is_personal, role, members, removed, not_kept;
};

// Columns read as plain types throw a Db error on NULL; `role` is the one allowed to be NULL.
Team team_from(const Row& r, const TeamColumns& at) {
  Team t;
  t.team_id = r.get<std::string>(at.team_id);
  t.name = r.get<std::string>(at.name);
  t.description = r.get<std::string>(at.description);
  t.is_personal = r.get<bool>(at.is_personal);
  // The role stays empty both for a NULL (no live membership) and for a text parse_role doesn't
  // know.
  if (auto role = r.get<std::optional<std::string>>(at.role)) t.role = parse_role(*role);
  t.members = r.get<std::int64_t>(at.members);
  t.removed = r.get<bool>(at.removed);
  t.not_kept = r.get<std::int64_t>(at.not_kept);
  return t;
}

// Reads the first column by position, so the id must come first in the SELECT; a NULL there
// throws.
std::vector<std::string> ids(const Rows& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.get<std::string>(0));
  return out;
}

}  // namespace

void to_json(Json& j, const Team& team) {
  j = Json{{"teamId", team.team_id},
           {"name", team.name},
           {"description", team.description},
           {"isPersonal", team.is_personal},
           {"role", team.role ? Json(std::string(role_text(*team.role))) : Json(nullptr)},
           {"members", team.members},
           {"removed", team.removed},
           {"notKept", team.not_kept}};
}

// Personal comes first, then names without regard to ASCII case; team_id settles equal names, so
// the order is the same on every call.
Task<std::vector<Team>> query_teams(Handle& db) {
  auto rows = co_await db.query(SC_TEAMS_SQL "ORDER BY t.is_personal DESC, t.name COLLATE NOCASE, t.team_id");
  co_return read_rows<TeamColumns>(rows, team_from);
}

// A deleted workspace is reported as not found, just like an unknown id, because SC_TEAMS_SQL
// leaves deleted rows out.
Task<Team> find_team(Handle& db, std::string team_id) {
  auto row = co_await db.query_opt(SC_TEAMS_SQL "AND t.team_id = ?", team_id);
  if (!row) throw AppError::not_found("workspace");
  co_return team_from(*row, TeamColumns(*row));
}

// None covers several cases: no such workspace, a deleted one, no live membership, or an unknown
// role text. Personal gives Admin without needing a membership row.
Task<std::optional<Role>> my_role(Handle& db, std::string team_id) {
  auto role = co_await db.scalar<std::string>(
      "SELECT " SC_MY_ROLE_SQL " FROM teams t WHERE t.team_id = ? AND t.is_deleted = 0", team_id);
  if (!role) co_return std::nullopt;
  co_return parse_role(*role);
}

// Unlike my_role this reads team_members alone: it neither checks that the workspace is live nor
// treats Personal as Admin.
Task<std::optional<Role>> member_role(Handle& db, std::string team_id, std::string user_id) {
  auto role = co_await db.scalar<std::string>(
      "SELECT role FROM team_members WHERE team_id = ? AND user_id = ? AND is_deleted = 0", team_id, user_id);
  if (!role) co_return std::nullopt;
  co_return parse_role(*role);
}

// Gives the role only if the live membership row stores exactly this key; a member with another
// key gets none, as a non-member does.
Task<std::optional<Role>> member_role_with_key(Handle& db, std::string team_id, std::string user_id, Blob signing_key) {
  auto role = co_await db.scalar<std::string>(
      "SELECT role FROM team_members WHERE team_id = ? AND user_id = ? AND is_deleted = 0 AND ed25519_pubkey = ?",
      team_id, user_id, signing_key);
  if (!role) co_return std::nullopt;
  co_return parse_role(*role);
}

Task<void> require_writer(Handle& db, std::string team_id) {
  auto role = co_await my_role(db, std::move(team_id));
  if (!role) throw AppError::validation("You're no longer a member of this team");
  if (*role == Role::Reader) throw AppError::validation("You're a Reader in this team, so you can't change it");
}

// An empty optional compares unequal to Role::Admin, so this one test refuses non-members along
// with Readers and Editors.
Task<void> require_admin(Handle& db, std::string team_id) {
  auto role = co_await my_role(db, std::move(team_id));
  if (role != Role::Admin) throw AppError::validation("Only a team's admins can do that");
}

// Should several live rows be marked personal, the oldest wins, and the smaller team_id among
// equally old ones.
Task<std::string> personal_team_id(Handle& db) {
  auto id = co_await db.scalar<std::string>(
      "SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0 ORDER BY created_at, team_id LIMIT 1");
  if (!id) throw AppError::not_found("personal workspace");
  co_return *id;
}

// Without an id the Personal workspace is meant; a given id must belong to a live workspace, or
// this throws.
Task<std::string> resolve_workspace(Handle& db, std::optional<std::string> team_id) {
  if (!team_id) co_return co_await personal_team_id(db);
  auto id = co_await db.scalar<std::string>("SELECT team_id FROM teams WHERE team_id = ? AND is_deleted = 0", *team_id);
  if (!id) throw AppError::not_found("workspace");
  co_return *id;
}

// The key fragment fixes ?1 as the user, so the arguments are bound user first, the reverse of
// this function's parameters. If the team is at key version 3 and the user has only version 2, the
// answer is false. EXISTS yields a row in either case, so query_one doesn't throw for lack of one.
Task<bool> holds_current_key(Handle& db, std::string team_id, std::string user_id) {
  auto row = co_await db.query_one(
      "SELECT EXISTS (SELECT 1 FROM teams t WHERE t.team_id = ?2 AND t.is_deleted = 0 AND " SC_HOLDS_KEY_SQL ")",
      user_id, team_id);
  co_return row.get<bool>(0);
}

Task<std::vector<std::string>> teams_holding_current_key(Handle& db, std::string user_id) {
  co_return ids(co_await db.query(
      "SELECT t.team_id FROM teams t WHERE t.is_deleted = 0 AND " SC_HOLDS_KEY_SQL " ORDER BY t.team_id", user_id));
}

// Either a current key or a live membership is enough, but a removal by another member overrules
// both. So a removed user is left out even while the team's current key is still recorded for
// them.
Task<std::vector<std::string>> teams_shared_with(Handle& db, std::string user_id) {
  co_return ids(co_await db.query(
      "SELECT t.team_id FROM teams t WHERE t.is_deleted = 0 AND (" SC_HOLDS_KEY_SQL
      " OR EXISTS (SELECT 1 FROM team_members m WHERE m.team_id = t.team_id "
      "AND m.user_id = ?1 AND m.is_deleted = 0)) AND " SC_REMOVAL_SQL("?1") " IS NULL ORDER BY t.team_id",
      user_id));
}

// Tests the same removal expression as teams_shared_with for the opposite result, so on the same
// data no team is in both lists.
Task<std::vector<std::string>> teams_removed_from(Handle& db, std::string user_id) {
  co_return ids(co_await db.query("SELECT t.team_id FROM teams t WHERE t.is_deleted = 0 AND " SC_REMOVAL_SQL(
                                      "?1") " IS NOT NULL ORDER BY t.team_id",
                                  user_id));
}

// Gives the rowid of the removing operation in operations_log, or none if the user wasn't removed
// by someone else. With a signing key, the removal counts only if a membership row of that user
// stores that key.
Task<std::optional<std::int64_t>> removal_position(Handle& db, std::string team_id, std::string user_id,
                                                   std::optional<Blob> signing_key) {
  auto position = co_await db.scalar<std::int64_t>(
      "SELECT " SC_REMOVAL_SQL("?1") " FROM teams t WHERE t.team_id = ?2 AND t.is_deleted = 0", user_id, team_id);
  if (!position || !signing_key) co_return position;
  auto keyed = co_await db.scalar<std::int64_t>(
      "SELECT 1 FROM team_members WHERE team_id = ? AND user_id = ? AND ed25519_pubkey = ?", team_id, user_id,
      *signing_key);
  if (!keyed) co_return std::nullopt;
  co_return position;
}

// Clears the records but leaves the workspace's own row and its memberships in place.
Task<void> delete_workspace_records(Handle& db, std::string team_id) {
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM connection_local_state WHERE connection_id IN (SELECT id FROM connections WHERE team_id = ?)",
      "DELETE FROM connection_tags WHERE team_id = ?",
      "DELETE FROM connections WHERE team_id = ?",
      "DELETE FROM credentials WHERE team_id = ?",
      "DELETE FROM tags WHERE team_id = ?",
      "DELETE FROM known_hosts WHERE team_id = ?",
  };
  // Order matters: connection_local_state is found through the connections, so deleting those
  // first would make its subquery empty and leave its rows behind.
  for (auto sql : kDeletes) co_await db.execute(sql, team_id);
}

// connection_local_state needs no move, since its rows are tied to a connection's id, which stays
// the same.
Task<void> move_workspace_records(Handle& db, std::string from, std::string to) {
  static constexpr std::string_view kMoves[] = {
      "UPDATE credentials SET team_id = ?1 WHERE team_id = ?2",
      "UPDATE connections SET team_id = ?1 WHERE team_id = ?2",
      "UPDATE tags SET team_id = ?1 WHERE team_id = ?2",
      "UPDATE connection_tags SET team_id = ?1 WHERE team_id = ?2",
      "UPDATE known_hosts SET team_id = ?1 WHERE team_id = ?2",
  };
  for (auto sql : kMoves) co_await db.execute(sql, to, from);
}

// Gives the Personal workspace another id, but only while nothing has been logged or keyed under
// the current one. True means it has the wanted id, also when it had it already; false means
// nothing was changed.
Task<bool> take_personal_team_id(Handle& db, std::string team_id) {
  auto current = co_await personal_team_id(db);
  if (current == team_id) co_return true;
  auto signed_ops = co_await db.scalar<std::int64_t>(
      "SELECT (SELECT COUNT(*) FROM operations_log WHERE team_id = ?1) + "
      "(SELECT COUNT(*) FROM team_keys WHERE team_id = ?1) + (SELECT COUNT(*) FROM teams WHERE team_id = ?2)",
      current, team_id);
  // The sum also counts a teams row that already uses the new id, even a deleted one. A single
  // hit, such as 0 + 0 + 1, refuses the change, and so would a missing result.
  if (signed_ops.value_or(1) > 0) co_return false;
  // Puts off foreign key checks until commit, so rows may point at a missing parent between the
  // steps. SQLite drops the setting when the transaction ends, so it helps only if `db` is an open
  // transaction.
  co_await db.execute("PRAGMA defer_foreign_keys = ON");
  // The new row is written as the seeding wrote it; the trigger queues it for signing.
  co_await db.execute(
      "INSERT INTO teams (team_id, name, description, is_personal, created_at, updated_at)"
      " SELECT ?1, name, description, 1, created_at, updated_at FROM teams WHERE team_id = ?2",
      team_id, current);
  // Two live personal rows with the same created_at exist from the insert until the final delete,
  // so personal_team_id could give either; the steps use `current` instead.
  co_await move_workspace_records(db, current, team_id);
  co_await db.execute("UPDATE oplog_outbox SET team_id = ?1 WHERE team_id = ?2 AND target_table <> 'teams'", team_id,
                      current);
  // What is left under the old id are entries for the old teams row. With one such entry and three
  // for connections, the three were moved above and the one is dropped here.
  co_await db.execute("DELETE FROM oplog_outbox WHERE team_id = ?", current);
  co_await db.execute("DELETE FROM teams WHERE team_id = ?", current);
  co_return true;
}

}  // namespace spindlecrest::db
