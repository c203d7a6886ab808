/*
 * Creates, lists and revokes invites in team_invites, and holds the helpers for refusing one.
 * Creating an invite checks networking, admin rights and lifetime first, then stores a hash of a
 * fresh secret and returns the row together with a link carrying the secret itself. Rows travel
 * from the database through InviteRow to JSON. Refusals are logged with their context and become a
 * validation error for the caller to throw.
 */
#include "membership/invites.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "core/utf8.hpp"
#include "crypto/crypto.hpp"
#include "db/users.hpp"
#include "net/node/status.hpp"
#include "state/app_state.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::membership {

namespace {

// Part of every stored hash: changing this text would make the secrets of existing invites stop
// matching.
constexpr std::string_view kSecretLabel = "spindlecrest/invite/v1";
constexpr std::int64_t kHourMs = 3'600'000;

}  // namespace

// Fields are read by column name, so the order in kInviteColumns is free, but each name used here
// must be in the result.
InviteRow read_invite_row(const db::Row& row) {
  InviteRow r;
  r.id = row.get<std::string>("id");
  r.team_id = row.get<std::string>("team_id");
  r.role = row.get<std::string>("role");
  r.secret_hash = row.get<db::Blob>("secret_hash");
  r.created_at = row.get<std::int64_t>("created_at");
  r.expires_at = row.get<std::int64_t>("expires_at");
  r.revoked = row.get<bool>("revoked");
  r.used_by = row.get<std::optional<std::string>>("used_by");
  r.used_by_name = row.get<std::optional<std::string>>("used_by_name");
  r.used_at = row.get<std::optional<std::int64_t>>("used_at");
  return r;
}

// Gives nothing when the stored role text is not a known role. The secret hash is left out of the
// JSON.
std::optional<Json> invite_json(const InviteRow& row) {
  auto role = parse_role(row.role);
  if (!role) return std::nullopt;
  return Json{{"id", row.id},
              {"teamId", row.team_id},
              {"role", role_text(*role)},
              {"createdAt", row.created_at},
              {"expiresAt", row.expires_at},
              {"revoked", row.revoked},
              {"usedByName", row.used_by_name ? Json(*row.used_by_name) : Json(nullptr)},
              {"usedAt", row.used_at ? Json(*row.used_at) : Json(nullptr)}};
}

// Hashes the label, a zero byte and the secret. The zero byte marks where the label ends. The
// secret enters as its 32 hex characters, not as the 16 bytes they stand for, so checking one
// needs the same text form.
std::array<std::uint8_t, 32> invite_secret_hash(std::string_view secret) {
  std::vector<std::uint8_t> input(kSecretLabel.begin(), kSecretLabel.end());
  input.push_back(0);
  input.insert(input.end(), secret.begin(), secret.end());
  return sha256(input);
}

Task<Json> create_invite(AppState& state, std::string team_id, Role role, std::int64_t hours) {
  // Asked for first because the link must carry this address: parse_invite_link rejects one with
  // an empty peer.
  auto peer = co_await net::share_address(state.net);
  if (!peer)
    throw AppError::validation("Turn on peer networking first: the invite tells the new member how to reach you");
  co_await db::require_admin(*state.db, team_id);
  // The upper bound is 7 * 24 = 168 hours. It also keeps the multiplication below small.
  if (hours < 1 || hours > 168) throw AppError::validation("An invite lasts between 1 hour and 7 days");
  auto team = co_await db::find_team(*state.db, team_id);
  auto identity = state.vault->vault_identity();
  auto user = co_await db::get_user(*state.db, identity->user_id);

  SecretArray<16> raw;
  random_bytes({raw.data(), raw.size()});
  const std::string secret = to_hex(raw.span());
  const std::string id = new_ulid_string();
  const std::int64_t created_at = now_ms();
  // For 24 hours this adds 24 * 3,600,000 = 86,400,000 ms.
  const std::int64_t expires_at = created_at + hours * kHourMs;
  // Only the hash goes into the table, so the link returned below cannot be rebuilt from the row
  // later.
  const auto hash = invite_secret_hash(secret);
  auto row = co_await state.db->query_one(
      "INSERT INTO team_invites (id, team_id, role, secret_hash, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?)"
      " RETURNING " +
          std::string(kInviteColumns),
      id, team_id, role_text(role), db::Blob(hash.begin(), hash.end()), created_at, expires_at);
  // RETURNING gives back the stored row, so the reply has the same form as one built from a listed
  // invite. Using the result without a check relies on parse_role accepting what role_text wrote.
  auto invite = invite_json(read_invite_row(row));
  log::info(log::kMembership, "team {}: invite {} created ({}, {} h)", team_id, id, role_text(role), hours);
  InviteLink link{team_id, id, secret, role, expires_at, team.name, user.display_name, *peer};
  co_return Json{{"invite", *invite}, {"token", invite_link_text(link)}};
}

// Returns at most the 50 newest invites, with used, revoked and expired ones among them. The id
// breaks ties between invites created in the same millisecond, which keeps the order stable.
Task<std::vector<InviteRow>> list_invites(db::Handle& db, std::string team_id) {
  auto rows = co_await db.query("SELECT " + std::string(kInviteColumns) +
                                    " FROM team_invites WHERE team_id = ? ORDER BY created_at DESC, id DESC LIMIT 50",
                                team_id);
  std::vector<InviteRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(read_invite_row(row));
  co_return out;
}

Task<void> revoke_invite(db::Handle& db, std::string id) {
  // A used invite keeps its state. For that case and for an unknown id no row changes, and the
  // caller is not told.
  co_await db.execute("UPDATE team_invites SET revoked = 1 WHERE id = ? AND used_by IS NULL", id);
}

std::string log_safe_text(std::string_view text) { return log::safe(text); }

// Returns the error and does not throw it, so callers write "throw refuse_invite(...)". The
// context fields go through log_safe_text, but the message is logged as given and also becomes the
// error text, so it should be fixed wording.
AppError refuse_invite(const InviteContext& context, std::string_view message) {
  log::warn(log::kMembership, "team {}: invite {} from {} ({}) refused: {}", log_safe_text(context.team_id),
            log_safe_text(context.invite_id), log_safe_text(context.display_name), log_safe_text(context.user_id),
            message);
  return AppError::validation(std::string(message));
}

// Turns a role that could not be read into a logged refusal, so code after this call can work with
// a plain Role.
Role require_invite_role(std::optional<Role> role, const InviteContext& context) {
  if (!role) throw refuse_invite(context, "This invite isn't valid.");
  return *role;
}

}  // namespace spindlecrest::membership
