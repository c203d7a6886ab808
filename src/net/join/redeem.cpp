/*
 * Admits a user to a team on an invite presented by a connected device, and answers with the team
 * or a refusal. The checks run first, outside any transaction, and collect what is to be written;
 * a single transaction then claims the invite and writes the membership. Since the invite can
 * change between the two, the claim tests its state again. Refusals travel as thrown errors, and
 * those of kind Validation become a Forbidden answer at the outermost function.
 */
#include "net/join/redeem.hpp"

#include <sodium.h>

#include <set>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/seams.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/teams.hpp"
#include "membership/invites.hpp"
#include "membership/keys.hpp"
#include "membership/members.hpp"
#include "oplog/flush.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::net {

namespace {

using membership::InviteContext;
using membership::InviteRow;
using membership::refuse_invite;

constexpr std::string_view kInvalid = "This invite isn't valid. Ask for a new one.";
constexpr std::string_view kUsed = "This invite was already used. Ask for a new one.";
constexpr std::string_view kDifferentKey = "This team knows your user with a different key.";

// The team must match as well as the id, so an invite presented under another team's id reads as
// not found.
Task<std::optional<InviteRow>> read_invite(db::Handle& db, const std::string& id, const std::string& team_id) {
  auto row = co_await db.query_opt(
      "SELECT " + std::string(membership::kInviteColumns) + " FROM team_invites WHERE id = ? AND team_id = ?", id,
      team_id);
  if (!row) co_return std::nullopt;
  co_return membership::read_invite_row(*row);
}

// Repeat lets a joiner whose first answer was lost send the same request again and still be told
// it joined, without a second admission.
enum class Standing { Open, Repeat };

// Open while unused, unrevoked and unexpired; Repeat for its own user still a live member;
// otherwise the refusal is thrown.
Task<Standing> invite_standing(db::Handle& db, const InviteRow& row, const InviteContext& who, std::int64_t now) {
  // Use is tested before revocation and expiry, so a later revocation or expiry does not turn away
  // the user who already joined. With expires_at 1000 and now 1500, that user gets Repeat while an
  // unused invite is refused. An invite expires at the exact moment expires_at, as in the claim in
  // admit.
  if (row.used_by) {
    if (*row.used_by != who.user_id) throw refuse_invite(who, kUsed);
    auto role = co_await db::member_role(db, row.team_id, who.user_id);
    // A member removed since cannot return on the invite they used; they need a new one.
    if (!role) throw refuse_invite(who, kUsed);
    co_return Standing::Repeat;
  }
  if (row.revoked) throw refuse_invite(who, "This invite was revoked. Ask for a new one.");
  if (row.expires_at <= now) throw refuse_invite(who, "This invite expired. Ask for a new one.");
  co_return Standing::Open;
}

// The presented text is lower-cased before hashing, so its letter case does not matter. The sizes
// must be compared first because sodium_memcmp reads hash.size() bytes from both sides; it
// compares in constant time.
bool secret_matches(const InviteRow& row, std::string_view presented) {
  const SecretString lowered(ascii_lower(presented));
  const auto hash = membership::invite_secret_hash(lowered.view());
  if (row.secret_hash.size() != hash.size()) return false;
  return sodium_memcmp(row.secret_hash.data(), hash.data(), hash.size()) == 0;
}

struct PeerKeys {
  db::Blob signing;
  db::Blob encryption;
};

std::optional<PeerKeys> decode_keys(const DeviceCert& cert) {
  auto signing = from_hex(cert.signing_key);
  auto encryption = from_hex(cert.encryption_key);
  if (!signing || !encryption || signing->size() != 32 || encryption->size() != 32) return std::nullopt;
  return PeerKeys{std::move(*signing), std::move(*encryption)};
}

// The key the team's own member row holds for the user (live or removed) must be the
// certificate's; a user the team never had passes, whatever other teams say about them.
Task<void> check_known_key(db::Handle& db, const InviteContext& who, const db::Blob& signing) {
  SC_SEAM(redeem_user_lookup);
  auto known = co_await db.scalar<db::Blob>("SELECT ed25519_pubkey FROM team_members WHERE team_id = ? AND user_id = ?",
                                            who.team_id, who.user_id);
  if (known && *known != signing) throw refuse_invite(who, kDifferentKey);
}

// Gathered before the transaction opens, so that vault access and permission checks do not happen
// inside it. Each entry of `wraps` pairs a key version with its key, which admit wraps for the new
// member.
struct Admission {
  std::string role;
  PeerKeys keys;
  std::string added_by;
  std::vector<std::pair<std::uint32_t, WorkspaceKey>> wraps;
  std::int64_t now = 0;
};

// The writes, in one immediate transaction that first claims the invite. Repeat when the invite
// turned out to be this user's already (nothing written).
Task<Standing> admit(db::Pool& pool, const InviteContext& who, const Admission& a) {
  auto tx = co_await pool.begin();
  // The WHERE clause decides races. If two requests both found the invite open, the first sets
  // used_by and the second then matches no row, so changes is 0 and it goes on to find out why.
  auto claimed = co_await tx.execute(
      "UPDATE team_invites SET used_by = ?, used_by_name = ?, used_at = ? WHERE id = ? AND team_id = ?"
      " AND used_by IS NULL AND revoked = 0 AND expires_at > ?",
      who.user_id, who.display_name, a.now, who.invite_id, who.team_id, a.now);
  if (claimed.changes != 1) {
    auto row = co_await read_invite(tx, who.invite_id, who.team_id);
    if (!row) throw refuse_invite(who, kInvalid);
    auto standing = co_await invite_standing(tx, *row, who, a.now);
    if (standing == Standing::Repeat) co_return Standing::Repeat;
    // Reached only if the row still reads as open although the claim did not take it; refused
    // rather than admitted without a claim.
    throw refuse_invite(who, kInvalid);
  }
  auto member =
      co_await tx.query_opt("SELECT ed25519_pubkey, is_deleted FROM team_members WHERE team_id = ? AND user_id = ?",
                            who.team_id, who.user_id);
  // A user without a row is inserted and a removed one revived under the same signing key. A live
  // member keeps their role and name, yet still uses up the invite and gets the key copies.
  if (!member) {
    co_await tx.execute(
        "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, added_by,"
        " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        who.team_id, who.user_id, who.display_name, a.role, a.keys.signing, a.keys.encryption, a.added_by, a.now,
        a.now);
  } else if (member->get<bool>(1)) {
    if (member->get<db::Blob>(0) != a.keys.signing) throw refuse_invite(who, kDifferentKey);
    co_await tx.execute(
        "UPDATE team_members SET is_deleted = 0, seen_through = NULL, heads = NULL, role = ?, display_name = ?, added_by = ?,"
        " updated_at = ? WHERE team_id = ? AND user_id = ?",
        a.role, who.display_name, a.added_by, a.now, who.team_id, who.user_id);
  }
  for (const auto& [version, key] : a.wraps) {
    co_await membership::wrap_key_for_member(tx, who.team_id, version, who.user_id, a.keys.encryption, key, a.added_by,
                                             a.now);
  }
  // Committing last makes the claim, the member row and the key copies take effect together.
  co_await tx.commit();
  co_return Standing::Open;
}

Task<Response> redeem(const SyncProtocol& protocol, const VerifiedCert& peer, const request::JoinTeam& request,
                      const std::function<void()>& shown) {
  db::Pool& pool = *protocol.pool;
  const DeviceCert& cert = peer.cert;
  // User id and display name come from the verified certificate, not from the request.
  const InviteContext who{request.team_id, request.invite_id, cert.display_name, cert.user_id};
  auto trust = co_await classify_peer(protocol, cert.user_id, peer.signing_key);
  if (trust == Trust::SameUser) {
    co_return error_response(ErrorCode::Forbidden, "That device is already yours: pair it instead of inviting it");
  }
  auto row = co_await read_invite(pool, request.invite_id, request.team_id);
  // An unknown invite and a wrong secret get the same answer. This precedes the standing check, so
  // only a holder of the secret learns that an invite was used, revoked or expired.
  if (!row || !secret_matches(*row, request.secret)) throw refuse_invite(who, kInvalid);
  auto standing = co_await invite_standing(pool, *row, who, now_ms());
  if (shown) shown();
  if (standing == Standing::Open) {
    try {
      co_await db::require_admin(pool, request.team_id);
    } catch (const AppError&) {
      throw refuse_invite(who, "The person who invited you can't add members to this team any more.");
    }
    Admission a;
    a.role = std::string(role_text(membership::require_invite_role(parse_role(row->role), who)));
    auto keys = decode_keys(cert);
    if (!keys) throw refuse_invite(who, "Your device's keys are malformed.");
    a.keys = std::move(*keys);
    co_await check_known_key(pool, who, a.keys.signing);
    auto identity = protocol.vault->vault_identity();
    if (!identity) throw vault_locked();
    // Adding a removed member back counts only from an admin senior to them.
    auto removed = co_await pool.scalar<std::int64_t>(
        "SELECT is_deleted FROM team_members WHERE team_id = ? AND user_id = ?", request.team_id, who.user_id);
    // Empty for a user the team never had and 0 for a live member; neither equals 1, so both skip
    // the seniority check.
    if (removed == 1) {
      if (auto refusal = co_await membership::senior_refusal(pool, *protocol.vault, request.team_id, identity->user_id,
                                                             who.user_id, membership::SeniorAct::AddBack)) {
        throw refuse_invite(who, *refusal);
      }
    }
    a.added_by = identity->user_id;
    a.wraps = co_await membership::member_key_wraps(pool, *protocol.vault, request.team_id);
    // Read afresh after the awaits above. If expires_at is 1000, the standing was checked at 990
    // and this gives 1005, the claim matches nothing and the joiner is told the invite expired.
    a.now = now_ms();
    SC_SEAM_AWAIT(redeem_before_writes);
    standing = co_await admit(pool, who, a);
    // Still Repeat when a parallel request of the same user claimed the invite first; the
    // follow-up work then belongs to that request.
    if (standing == Standing::Open) {
      co_await oplog::flush(pool, *protocol.vault);
      std::set<std::string> one{request.team_id};
      co_await membership::maintain_team(pool, *protocol.vault, std::move(one));
      log::info(log::kMembership, "team {}: {} ({}) joined as {} with invite {}", log::safe(request.team_id),
                membership::log_safe_text(cert.display_name), membership::log_safe_text(cert.user_id), a.role,
                log::safe(request.invite_id));
    }
  }
  auto team = co_await db::find_team(pool, request.team_id);
  protocol.notify_change(true);
  protocol.sync->wake.notify();
  co_return response::Joined{team.team_id, team.name};
}

}  // namespace

// The reference arguments are not copied into the coroutine, so the caller must keep them alive
// until the task finishes.
Task<Response> redeem_invite(const SyncProtocol& protocol, const VerifiedCert& peer, const request::JoinTeam& request,
                             std::function<void()> shown) {
  try {
    co_return co_await redeem(protocol, peer, request, shown);
  } catch (const AppError& e) {
    if (e.kind() != ErrorKind::Validation) throw;
    co_return error_response(ErrorCode::Forbidden, e.text());
  }
}

}  // namespace spindlecrest::net
