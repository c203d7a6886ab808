/*
 * Moves workspace keys between the vault and team_keys, where a row holds one key version wrapped
 * for one member. load_team_keys opens this user's rows into the vault, and rotate_workspace_key
 * draws a new version and writes a copy for each live member. maintain_team combines the two, then
 * fills in copies other members lack from those this user can open. The vault takes a new key only
 * after its rows are committed, so a failed write leaves the vault as it was. The two maintain
 * functions flush; callers of the others have to do so themselves.
 */
#include "membership/keys.hpp"

#include <algorithm>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "db/teams.hpp"
#include "oplog/flush.hpp"
#include "oplog/team_id.hpp"
#include "state/app_state.hpp"
#include "vault/vault.hpp"
#include "vault/wrap.hpp"

namespace spindlecrest::membership {

// The range is checked before the cast because the column is a signed 64-bit integer: cut to 32
// bits, 4294967297 would turn into 1 and name another key.
std::optional<std::uint32_t> key_version_of(std::int64_t stored) {
  if (stored < 1 || stored > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(stored);
}

std::uint32_t random_key_version() {
  std::array<std::uint8_t, 4> raw{};
  random_bytes(raw);
  // The first byte is the highest, so 0, 0, 1, 2 gives 258. Each byte is widened to 32 unsigned
  // bits before the shift; as a plain int, a first byte of 128 or more would be shifted into the
  // sign bit.
  return (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) | (std::uint32_t{raw[2]} << 8) |
         std::uint32_t{raw[3]};
}

// With 7 in `used`, the draws 0, 7, 9 return 9. The comparison is in 64 bits because `used` holds
// raw stored values, and one out of range simply matches no draw. The loop has no limit, so `draw`
// must at some point give a fresh number.
std::uint32_t new_key_version(const std::vector<std::int64_t>& used, const std::function<std::uint32_t()>& draw) {
  for (;;) {
    const std::uint32_t v = draw();
    if (v != 0 && std::find(used.begin(), used.end(), static_cast<std::int64_t>(v)) == used.end()) return v;
  }
}

Task<void> wrap_key_for_member(db::Handle& db, std::string team_id, std::uint32_t key_version,
                               std::string recipient_user_id, db::Blob recipient_x25519, const WorkspaceKey& key,
                               std::string created_by, std::int64_t now) {
  auto recipient = X25519PublicKey::from(recipient_x25519);
  if (!recipient) throw AppError::crypto("a member's encryption key is malformed");
  // The context is built from the team and version, and both readers rebuild it from the same
  // values of the row. A change to what goes in here has to be made in member_key_wraps and
  // load_team_keys too.
  db::Blob wrapped = wrap_key(*recipient, key, key_context(team_id, key_version));
  co_await db.execute(
      "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at, updated_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
      team_id, static_cast<std::int64_t>(key_version), recipient_user_id, wrapped, created_by, now, now);
}

// Returns the key values themselves, which maintain_team needs to wrap them for others; the
// vault's set of keys is not changed.
Task<std::vector<std::pair<std::uint32_t, WorkspaceKey>>> member_key_wraps(db::Handle& db, Vault& vault,
                                                                           std::string team_id) {
  auto identity = vault.vault_identity();
  auto rows =
      co_await db.query("SELECT key_version, wrapped_key FROM team_keys WHERE team_id = ? AND recipient_user_id = ?",
                        team_id, identity->user_id);
  std::vector<std::pair<std::uint32_t, WorkspaceKey>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A copy that does not open (or names no valid version) is left out: the others still serve.
    // load_team_keys reports it.
    auto version = key_version_of(row.get<std::int64_t>(0));
    if (!version) continue;
    try {
      out.emplace_back(*version, unwrap_key(*identity, row.get<db::Blob>(1), key_context(team_id, *version)));
    } catch (const AppError&) {
    }
  }
  co_return out;
}

Task<void> load_team_keys(db::Handle& db, Vault& vault) {
  auto identity = vault.vault_identity();
  auto rows = co_await db.query("SELECT team_id, key_version, wrapped_key FROM team_keys WHERE recipient_user_id = ?",
                                identity->user_id);
  for (const auto& row : rows) {
    auto team_id = row.get<std::string>(0);
    auto raw_version = row.get<std::int64_t>(1);
    auto version = key_version_of(raw_version);
    // Versions the vault already holds are not unwrapped again, which keeps repeated calls cheap.
    // An invalid version goes on to the try block, so that it is logged like a copy that does not
    // open.
    if (version && vault.has_key_version(team_id, *version)) continue;
    std::optional<WorkspaceKey> key;
    try {
      if (!version) throw AppError::crypto("invalid key version");
      key = unwrap_key(*identity, row.get<db::Blob>(2), key_context(team_id, *version));
    } catch (const AppError& e) {
      log::warn(log::kMembership, "could not open workspace key {} of team {}: {}", raw_version, log::safe(team_id),
                e.display());
      continue;
    }
    vault.add_workspace_key(team_id, *version, *key);
  }
  // Runs after the keys are added, and for a live team whether or not its current copy opened
  // above. A key_version of 0 means there is no current version to record.
  auto teams = co_await db.query("SELECT team_id, key_version FROM teams WHERE is_deleted = 0 AND key_version > 0");
  for (const auto& row : teams) {
    auto version = key_version_of(row.get<std::int64_t>(1));
    if (!version) continue;
    vault.set_current_key_version(row.get<std::string>(0), *version);
  }
}

Task<void> rotate_workspace_key(db::Pool& pool, Vault& vault, std::string team_id) {
  auto identity = vault.vault_identity();
  if (!oplog::is_shared_team(team_id)) throw AppError::validation("The Personal workspace's key can't be rotated");
  std::vector<std::int64_t> used;
  // The versions come from team_keys and not from teams, so older ones are avoided as well as the
  // current one. Reusing an old number would meet the existing copies, which the insert leaves in
  // place, and members would open the old key under the new version.
  for (const auto& row : co_await pool.query("SELECT DISTINCT key_version FROM team_keys WHERE team_id = ?", team_id)) {
    used.push_back(row.get<std::int64_t>(0));
  }
  const std::uint32_t version = new_key_version(used);
  const auto key = random_key<WorkspaceKey>();
  // Only rows not marked deleted get a copy, so a removal must be written before the rotation that
  // is meant to shut the member out.
  auto members = co_await pool.query(
      "SELECT user_id, x25519_pubkey FROM team_members WHERE team_id = ? AND is_deleted = 0", team_id);
  const std::int64_t now = now_ms();
  auto tx = co_await pool.begin();
  for (const auto& member : members) {
    // A NULL public key becomes an empty blob, which wrap_key_for_member refuses. The exception
    // leaves before the commit and before the vault changes.
    co_await wrap_key_for_member(tx, team_id, version, member.get<std::string>(0),
                                 member.get<std::optional<db::Blob>>(1).value_or(db::Blob{}), key, identity->user_id,
                                 now);
  }
  // Shares the transaction with the copies, so the team never names a version whose copies were
  // not stored.
  co_await tx.execute("UPDATE teams SET key_version = ?, updated_at = ? WHERE team_id = ?",
                      static_cast<std::int64_t>(version), now, team_id);
  co_await tx.commit();
  // The key is added before it is made current, so the current version names a key the vault
  // holds.
  vault.add_workspace_key(team_id, version, key);
  vault.set_current_key_version(team_id, version);
}

namespace {

// Whether a copy of the current key is addressed to someone who is not a live member.
Task<bool> current_key_reached_leaver(db::Handle& db, const std::string& team_id) {
  // The join on the current version ignores old copies a leaver still has. A rotation writes no
  // copy for them, so the answer then turns false and the next maintenance does not rotate again.
  auto row = co_await db.query_one(
      "SELECT EXISTS (SELECT 1 FROM team_keys k JOIN teams t ON t.team_id = k.team_id"
      " WHERE k.team_id = ?1 AND k.key_version = t.key_version AND NOT EXISTS (SELECT 1 FROM team_members m"
      " WHERE m.team_id = ?1 AND m.user_id = k.recipient_user_id AND m.is_deleted = 0))",
      team_id);
  co_return row.get<bool>(0);
}

// One member and one version they lack; the version stays as stored and is compared in 64 bits
// later.
struct MissingCopy {
  std::string user_id;
  db::Blob x25519;
  std::int64_t key_version;
};

// Live members lacking a version of which `holder` has a copy.
Task<std::vector<MissingCopy>> missing_copies(db::Handle& db, const std::string& team_id, const std::string& holder) {
  // The join has no condition, so it pairs each live member with each version the holder has. If
  // the holder has 5 and 9 and a member has only 9, the result is that member with 5. A holder
  // without copies gets no rows.
  auto rows = co_await db.query(
      "SELECT m.user_id, m.x25519_pubkey, v.key_version FROM team_members m"
      " JOIN (SELECT DISTINCT key_version FROM team_keys WHERE team_id = ?1 AND recipient_user_id = ?2) v"
      " WHERE m.team_id = ?1 AND m.is_deleted = 0 AND NOT EXISTS (SELECT 1 FROM team_keys k"
      " WHERE k.team_id = ?1 AND k.key_version = v.key_version AND k.recipient_user_id = m.user_id)"
      " ORDER BY m.user_id, v.key_version",
      team_id, holder);
  std::vector<MissingCopy> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(
        {row.get<std::string>(0), row.get<std::optional<db::Blob>>(1).value_or(db::Blob{}), row.get<std::int64_t>(2)});
  }
  co_return out;
}

}  // namespace

Task<void> maintain_team(db::Pool& pool, Vault& vault, std::set<std::string> team_ids) {
  co_await load_team_keys(pool, vault);
  for (const auto& team_id : team_ids) {
    // A Personal workspace's keys are the user's alone: loading them is all there is to do.
    if (!oplog::is_shared_team(team_id)) continue;
    if (co_await db::my_role(pool, team_id) != Role::Admin) continue;
    auto identity = vault.vault_identity();
    if (co_await current_key_reached_leaver(pool, team_id)) {
      log::info(log::kMembership, "team {}: the current key reached someone who left; rotating", log::safe(team_id));
      co_await rotate_workspace_key(pool, vault, team_id);
    }
    // Asked after a possible rotation, so the new version is part of the comparison.
    auto missing = co_await missing_copies(pool, team_id, identity->user_id);
    if (missing.empty()) continue;
    log::info(log::kMembership, "team {}: wrapping {} missing workspace keys for members", log::safe(team_id),
              missing.size());
    auto held = co_await member_key_wraps(pool, vault, team_id);
    const std::int64_t now = now_ms();
    auto tx = co_await pool.begin();
    for (const auto& copy : missing) {
      auto key = std::find_if(held.begin(), held.end(),
                              [&](const auto& h) { return static_cast<std::int64_t>(h.first) == copy.key_version; });
      // A version can be listed as missing because this user has a row for it, yet be absent from
      // `held` because that row did not open. It is passed over, so the number logged above can
      // exceed the copies written.
      if (key == held.end()) continue;
      co_await wrap_key_for_member(tx, team_id, key->first, copy.user_id, copy.x25519, key->second, identity->user_id,
                                   now);
    }
    co_await tx.commit();
  }
  co_await oplog::flush(pool, vault);
}

// The first flush signs the membership change the caller has just written, ahead of the copies
// maintain_team adds.
Task<void> maintain_team_keys(AppState& state, std::string team_id) {
  co_await oplog::flush(*state.db, *state.vault);
  std::set<std::string> one{std::move(team_id)};
  co_await maintain_team(*state.db, *state.vault, std::move(one));
}

}  // namespace spindlecrest::membership
