/*
 * Creates and edits teams, and wipes a team the user has left from this device. Creation commits
 * the team, its first admin and that admin's key copy together, then hands the key to the vault
 * and flushes. Edits are a row update followed by a flush. The wipe is local: it deletes the rows,
 * notes the team's id in an app setting in the same transaction, and does not flush.
 */
#include "membership/teams.hpp"

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/users.hpp"
#include "membership/keys.hpp"
#include "oplog/flush.hpp"
#include "oplog/team_id.hpp"
#include "settings/settings.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::membership {

namespace {

// The app setting that holds the ids of removed teams as a JSON array of strings.
constexpr std::string_view kForgotten = "teams.forgotten";

db::Blob blob(ByteView b) { return db::Blob(b.begin(), b.end()); }

}  // namespace

// Trims before measuring, so spaces at the ends do not count. The limit is in Unicode scalars and
// not bytes: 64 letters of two bytes each pass, though they take 128 bytes.
std::string team_name(std::string_view name) {
  std::string t = trimmed(name);
  if (t.empty()) throw AppError::validation("Give the team a name");
  if (utf8_scalar_count(t) > 64) throw AppError::validation("Team names are 64 characters at most");
  return t;
}

Task<db::Team> create_team(db::Pool& pool, Vault& vault, std::string name, std::string description) {
  const std::string clean_name = team_name(name);
  const std::string clean_description = trimmed(description);
  auto identity = vault.vault_identity();
  auto user = co_await db::get_user(pool, identity->user_id);
  const std::string team_id = oplog::new_team_id(identity->signing_key.span());
  // The team is new and has no earlier versions, so only 0 is excluded.
  const std::uint32_t version = new_key_version({});
  const auto key = random_key<WorkspaceKey>();
  const std::int64_t now = now_ms();

  auto tx = co_await pool.begin();
  co_await tx.execute(
      "INSERT INTO teams (team_id, name, description, is_personal, key_version, created_by, created_at, updated_at)"
      " VALUES (?, ?, ?, 0, ?, ?, ?, ?)",
      team_id, clean_name, clean_description, static_cast<std::int64_t>(version), identity->user_id, now, now);
  // The founder is recorded as their own adder, which list_team_members relies on to show none.
  co_await tx.execute(
      "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, added_by,"
      " created_at, updated_at) VALUES (?, ?, ?, 'ADMIN', ?, ?, ?, ?, ?)",
      team_id, identity->user_id, user.display_name, blob(identity->signing_key.span()),
      blob(identity->encryption_key.span()), identity->user_id, now, now);
  // Uses the open transaction, so a failure to wrap the key leaves before the commit, and no team
  // is stored without its founder's copy.
  co_await wrap_key_for_member(tx, team_id, version, identity->user_id, blob(identity->encryption_key.span()), key,
                               identity->user_id, now);
  co_await tx.commit();

  // Waits for the commit, so the vault does not gain a key for a team that was not stored.
  vault.add_workspace_key(team_id, version, key);
  vault.set_current_key_version(team_id, version);
  co_await oplog::flush(pool, vault);
  log::info(log::kMembership, "created team {}", team_id);
  co_return co_await db::find_team(pool, team_id);
}

Task<db::Team> update_team(db::Pool& pool, Vault& vault, std::string team_id, std::string name,
                           std::string description) {
  const std::string clean_name = team_name(name);
  const std::string clean_description = trimmed(description);
  co_await db::require_admin(pool, team_id);
  // For a personal workspace the condition matches no row: nothing is changed or thrown, and the
  // caller gets the team as it stands.
  co_await pool.execute(
      "UPDATE teams SET name = ?, description = ?, updated_at = ? WHERE team_id = ? AND is_personal = 0", clean_name,
      clean_description, now_ms(), team_id);
  co_await oplog::flush(pool, vault);
  co_return co_await db::find_team(pool, team_id);
}

// A missing setting, text that does not parse and JSON other than an array all give an empty set.
Task<std::set<std::string>> forgotten_teams(db::Handle& db) {
  std::set<std::string> out;
  auto text = co_await settings::get_app_setting(db, std::string(kForgotten));
  if (!text) co_return out;
  Json ids;
  try {
    ids = parse_json(*text);
  } catch (const AppError&) {
    co_return out;
  }
  if (!ids.is_array()) co_return out;
  for (const auto& id : ids) {
    // One entry of another type discards the whole list: ["a", 5] gives an empty set, not one with
    // "a".
    if (!id.is_string()) co_return std::set<std::string>{};
    out.insert(id.get<std::string>());
  }
  co_return out;
}

Task<void> remove_team_from_device(db::Pool& pool, std::string team_id) {
  if (!oplog::is_shared_team(team_id)) throw AppError::validation("The Personal workspace can't be removed");
  // Having a role means still being a member, so leave_team has to come first.
  if (co_await db::my_role(pool, team_id)) throw AppError::validation("Leave the team first");
  auto forgotten = co_await forgotten_teams(pool);
  forgotten.insert(team_id);
  // The set keeps ids unique and sorted, so removing the same team twice stores its id once.
  const Json ids(std::vector<std::string>(forgotten.begin(), forgotten.end()));

  auto tx = co_await pool.begin();
  // Foreign keys are then checked at the commit and not after each statement, so rows may briefly
  // point at deleted ones. SQLite switches this off again when the transaction ends, so it has to
  // be set inside it.
  co_await tx.execute("PRAGMA defer_foreign_keys = ON");
  co_await db::delete_workspace_records(tx, team_id);
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM team_members WHERE team_id = ?",   "DELETE FROM team_keys WHERE team_id = ?",
      "DELETE FROM team_invites WHERE team_id = ?",   "DELETE FROM sync_state WHERE team_id = ?",
      "DELETE FROM operations_log WHERE team_id = ?", "DELETE FROM oplog_outbox WHERE team_id = ?",
      "DELETE FROM teams WHERE team_id = ?",
  };
  for (auto sql : kDeletes) co_await tx.execute(sql, team_id);
  // Written in the same transaction, so the team's rows disappear and its id is remembered
  // together or not at all.
  co_await settings::set_app_setting(tx, std::string(kForgotten), ids.dump());
  co_await tx.commit();
  log::info(log::kMembership, "removed team {} from this device", team_id);
}

}  // namespace spindlecrest::membership
