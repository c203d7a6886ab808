/*
 * Lists a team's members and changes or ends their membership. Acting on someone else takes an
 * admin, and senior_refusal asks the membership derived from the log whether the change would
 * count before the team_members row is written. Role changes and removals then run the key
 * maintenance, whose flush signs the row; leaving flushes directly. A removal rotates the
 * workspace key at once, while a departure leaves that to an admin's device.
 * after_membership_change comes last, when the rows are written and flushed.
 */
#include "membership/members.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "crypto/crypto.hpp"
#include "membership/keys.hpp"
#include "oplog/access.hpp"
#include "oplog/flush.hpp"
#include "oplog/team_id.hpp"
#include "state/after_change.hpp"
#include "state/app_state.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::membership {

void to_json(Json& j, const TeamMember& m) {
  j = Json{{"userId", m.user_id},       {"displayName", m.display_name},
           {"role", role_text(m.role)}, {"fingerprint", m.fingerprint},
           {"isMe", m.is_me},           {"addedByName", m.added_by_name ? Json(*m.added_by_name) : Json(nullptr)},
           {"createdAt", m.created_at}, {"refusal", m.refusal ? Json(*m.refusal) : Json(nullptr)}};
}

namespace {

// Shared by senior_refusal and list_team_members, so the reason shown in the list is the same text
// a removal attempt would give.
std::string removal_refusal(const std::string& name) {
  return fmt::format("Only the founder or an admin who became an admin before {0} can remove {0}.", name);
}

// The workspace's membership as its log stands.
Task<oplog::Membership> membership_of(db::Pool& pool, const std::string& team_id) {
  // The lambda borrows team_id, which stays alive because the callers await this call at once.
  auto fn = [&](db::Connection& c) { return oplog::stored_membership(c, team_id); };
  co_return co_await pool.with(fn);
}

// Refuses early what would not count.
Task<void> require_senior(db::Pool& pool, Vault& vault, const std::string& team_id, const std::string& author,
                          const std::string& user_id, SeniorAct act) {
  if (auto refusal = co_await senior_refusal(pool, vault, team_id, author, user_id, act)) {
    throw AppError::validation(*refusal);
  }
}

}  // namespace

Task<std::optional<std::string>> senior_refusal(db::Pool& pool, Vault& vault, std::string team_id, std::string author,
                                                std::string user_id, SeniorAct act) {
  co_await oplog::flush(pool, vault);
  auto membership = co_await membership_of(pool, team_id);
  if (oplog::may_act_on(membership, author, user_id)) co_return std::nullopt;
  // Deleted rows are not filtered out, because AddBack concerns someone already removed. The user
  // id stands in when there is no row at all.
  auto name = co_await pool.scalar<std::string>(
      "SELECT display_name FROM team_members WHERE team_id = ? AND user_id = ?", team_id, user_id);
  const std::string who = name.value_or(user_id);
  switch (act) {
    case SeniorAct::Remove: co_return removal_refusal(who);
    case SeniorAct::ChangeRole:
      co_return fmt::format("Only the founder or an admin who became an admin before {0} can change {0}'s role.", who);
    case SeniorAct::AddBack:
      co_return fmt::format("Only the founder or an admin who became an admin before {0} can add {0} back.", who);
  }
  // The three acts return above; this is reached only by a value outside the enum.
  co_return std::nullopt;
}

Task<std::vector<TeamMember>> list_team_members(db::Pool& pool, Vault& vault, std::string team_id) {
  auto identity = vault.vault_identity();
  // create_team stores the founder as added by themselves, so the second join condition leaves
  // their adder empty. The left join keeps a member whose adder has no row in users.
  auto rows = co_await pool.query(
      "SELECT m.user_id, m.display_name, m.role, m.ed25519_pubkey, a.display_name AS added_by_name, m.created_at"
      " FROM team_members m LEFT JOIN users a ON a.user_id = m.added_by AND m.added_by != m.user_id"
      " WHERE m.team_id = ? AND m.is_deleted = 0"
      " ORDER BY CASE m.role WHEN 'ADMIN' THEN 0 WHEN 'EDITOR' THEN 1 ELSE 2 END, m.display_name COLLATE NOCASE",
      team_id);
  std::vector<TeamMember> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto role = parse_role(row.get<std::string>(2));
    // A role that does not parse drops the member from the list, though count_members, which works
    // in SQL, still counts the row.
    if (!role) continue;
    TeamMember m;
    m.user_id = row.get<std::string>(0);
    m.display_name = row.get<std::string>(1);
    m.role = *role;
    m.fingerprint = key_fingerprint(row.get<db::Blob>(3));
    m.is_me = m.user_id == identity->user_id;
    m.added_by_name = row.get<std::optional<std::string>>(4);
    m.created_at = row.get<std::int64_t>(5);
    out.push_back(std::move(m));
  }
  // Refusals are filled in only when this user is an admin of a shared team. For others the field
  // stays empty, which does not mean they may act.
  if (oplog::is_shared_team(team_id) && co_await db::member_role(pool, team_id, identity->user_id) == Role::Admin) {
    auto membership = co_await membership_of(pool, team_id);
    for (auto& m : out) {
      if (!oplog::may_act_on(membership, identity->user_id, m.user_id)) m.refusal = removal_refusal(m.display_name);
    }
  }
  co_return out;
}

// With the flag at 0 the last condition holds for each row; with 1 only admins pass. Two admins
// and three readers give 5 and 2.
Task<std::int64_t> count_members(db::Handle& db, std::string team_id, bool admins_only) {
  auto n = co_await db.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM team_members WHERE team_id = ? AND is_deleted = 0 AND (? = 0 OR role = 'ADMIN')", team_id,
      admins_only ? 1 : 0);
  co_return n.value_or(0);
}

Task<void> set_member_role(AppState& state, std::string team_id, std::string user_id, Role role) {
  auto& pool = *state.db;
  co_await db::require_admin(pool, team_id);
  auto current = co_await db::member_role(pool, team_id, user_id);
  if (!current) throw AppError::not_found("member");
  co_await require_senior(pool, *state.vault, team_id, state.vault->vault_identity()->user_id, user_id,
                          SeniorAct::ChangeRole);
  // Counts admins before the change: with one admin a demotion is refused, with two it passes and
  // leaves one. It applies equally to admins demoting themselves, and not to setting an admin to
  // admin again.
  if (*current == Role::Admin && role != Role::Admin && co_await count_members(pool, team_id, true) < 2) {
    throw AppError::validation("A team needs at least one admin");
  }
  log::info(log::kMembership, "team {}: {} is now {}", team_id, user_id, role_text(role));
  co_await pool.execute("UPDATE team_members SET role = ?, updated_at = ? WHERE team_id = ? AND user_id = ?",
                        role_text(role), now_ms(), team_id, user_id);
  // No flush is needed before this, as maintain_team_keys starts with one. Admins who have just
  // demoted themselves fail its role check, so for them it only loads keys and flushes.
  co_await maintain_team_keys(state, team_id);
  co_await after_membership_change(state.net);
}

// The removal names the heads of the member's device chains as held here: their operations that
// count, which no other of theirs that counts names as prev. Only what those lead back to counts
// of theirs before the removal, whenever the rest arrives. It names the newest of those stamps
// too (seen_through, for the activity log). Pending changes are signed first, so that a member
// leaving keeps their own last edits.
Task<void> write_removal(db::Pool& pool, Vault& vault, std::string team_id, std::string user_id) {
  co_await oplog::flush(pool, vault);
  // Both subqueries run after the flush, so they include the edits it signed. If a member's valid
  // chains are A, B and, from another device, D, where B names A as prev, heads becomes ["B","D"];
  // an invalid C that follows B does not displace it. Without valid operations seen_through is an
  // empty string and heads is []. Sorting by op_id gives the same text for the same set of heads.
  // The numbered parameters let the team and user be bound once and used throughout.
  co_await pool.execute(
      "UPDATE team_members SET is_deleted = 1, seen_through = (SELECT COALESCE(MAX(hlc), '') FROM operations_log"
      " WHERE team_id = ?2 AND author_user_id = ?3 AND valid = 1),"
      // "" || : plain text, which the outbox image carries as a string, not as JSON.
      " heads = (SELECT '' || json_group_array(op_id) FROM (SELECT o.op_id FROM operations_log o"
      " WHERE o.team_id = ?2 AND o.author_user_id = ?3 AND o.valid = 1 AND NOT EXISTS (SELECT 1 FROM operations_log n"
      " WHERE n.prev = o.op_id AND n.team_id = ?2 AND n.author_user_id = ?3 AND n.valid = 1) ORDER BY o.op_id)),"
      " updated_at = ?1 WHERE team_id = ?2 AND user_id = ?3",
      now_ms(), team_id, user_id);
}

Task<ExposureReport> remove_member(AppState& state, std::string team_id, std::string user_id) {
  auto& pool = *state.db;
  co_await db::require_admin(pool, team_id);
  auto identity = state.vault->vault_identity();
  // Leaving is a separate path because this one ends by drawing a new key, which the person
  // leaving would then hold.
  if (user_id == identity->user_id) throw AppError::validation("To leave the team yourself, use Leave team");
  if (!co_await db::member_role(pool, team_id, user_id)) throw AppError::not_found("member");
  co_await require_senior(pool, *state.vault, team_id, identity->user_id, user_id, SeniorAct::Remove);
  // Must come before the rotation, which wraps the new key for each row not marked deleted; the
  // other way round the removed member would get a copy.
  co_await write_removal(pool, *state.vault, team_id, user_id);
  co_await rotate_workspace_key(pool, *state.vault, team_id);
  // Signs the removal and the new copies together with the team's new version, then wraps older
  // versions that remaining members lack. The rotation is already done, so maintenance has no
  // reason of its own to repeat it for this removal.
  co_await maintain_team_keys(state, team_id);
  log::info(log::kMembership, "team {}: removed {} and rotated the workspace key", team_id, user_id);
  auto report = co_await compute_exposure(pool, team_id);
  co_await after_membership_change(state.net);
  co_return report;
}

Task<void> leave_team(AppState& state, std::string team_id) {
  auto& pool = *state.db;
  auto identity = state.vault->vault_identity();
  auto role = co_await db::member_role(pool, team_id, identity->user_id);
  if (!role) throw AppError::validation("You're not a member of this team");
  // A sole admin with one other member is refused, since nobody left could manage the team. A sole
  // admin who is also the last member may go.
  if (*role == Role::Admin && co_await count_members(pool, team_id, true) == 1 &&
      co_await count_members(pool, team_id, false) >= 2) {
    throw AppError::validation("You're the team's only admin. Make someone else an admin first.");
  }
  co_await write_removal(pool, *state.vault, team_id, identity->user_id);
  // write_removal flushes only what was pending before it, so this second flush is what signs the
  // removal itself. The key is not rotated here: an admin's maintain_team does it on finding that
  // the current key was addressed to someone who left.
  co_await oplog::flush(pool, *state.vault);
  log::info(log::kMembership, "left team {}", team_id);
  co_await after_membership_change(state.net);
}

}  // namespace spindlecrest::membership
