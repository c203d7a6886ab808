// Invites: one-use links an admin hands out. The device-local table team_invites keeps only the
// hash of a link's secret; the redemption (peer sync) uses the helpers at the end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "db/teams.hpp"
#include "membership/invite_link.hpp"

namespace spindlecrest {
struct AppState;
}

namespace spindlecrest::membership {

// Every query of invites selects these columns in this order.
inline constexpr std::string_view kInviteColumns =
    "id, team_id, role, secret_hash, created_at, expires_at, revoked, used_by, used_by_name, used_at";

struct InviteRow {
  std::string id;
  std::string team_id;
  std::string role;
  db::Blob secret_hash;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  bool revoked = false;
  std::optional<std::string> used_by;
  std::optional<std::string> used_by_name;
  std::optional<std::int64_t> used_at;
};
// By column name; a missing column or another type is a Db error.
InviteRow read_invite_row(const db::Row& row);

// {id, teamId, role, createdAt, expiresAt, revoked, usedByName, usedAt}; none for an unknown role.
std::optional<Json> invite_json(const InviteRow& row);

// SHA-256 of "spindlecrest/invite/v1", a zero byte and the secret text's bytes.
std::array<std::uint8_t, 32> invite_secret_hash(std::string_view secret);

// {invite, token}: a new invite of `hours` (1 to 168) and its link.
Task<Json> create_invite(AppState& state, std::string team_id, Role role, std::int64_t hours);
// Newest first (ties: the later id), at most 50.
Task<std::vector<InviteRow>> list_invites(db::Handle& db, std::string team_id);
// Only while unused; an unknown id changes nothing.
Task<void> revoke_invite(db::Handle& db, std::string id);

// Who asks to redeem an invite, as its device certificate says.
struct InviteContext {
  std::string team_id;
  std::string invite_id;
  std::string display_name;
  std::string user_id;
};
// Peer-supplied text for a log line: control characters escaped, so no line can be forged.
std::string log_safe_text(std::string_view text);
// Logs the refusal (peer texts escaped) and returns Validation with `message`.
AppError refuse_invite(const InviteContext& context, std::string_view message);
// The role, or the refusal "This invite isn't valid.".
Role require_invite_role(std::optional<Role> role, const InviteContext& context);

}  // namespace spindlecrest::membership
