/*
 * Builds the JSON text that hands this device's identity to another one, and seals and opens it.
 * build_grant flushes the operation log, then reads the user, the personal team, its keys and its
 * team operations and writes them out as one text. seal_grant encrypts that text to hex on the
 * sending side. open_grant reverses this with keys from the same handshake and leaves the parsing
 * to read_grant_json, so the member names written here must match the ones looked up there.
 */
#include "net/pairing/grant.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "crypto/crypto.hpp"
#include "db/pool.hpp"
#include "db/users.hpp"
#include "oplog/flush.hpp"
#include "oplog/store.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::net {

namespace {

// Appends `text` as a quoted JSON string.
void append_text(SecretBytes& out, std::string_view text) {
  std::string quoted;
  try {
    // dump() throws on text that is not valid UTF-8; callers get the app's own JSON error for it.
    quoted = Json(text).dump();
  } catch (const Json::exception& e) {
    throw AppError::json(e.what());
  }
  out.append(bytes_of(quoted));
}

// Nothing is escaped here, so this is only for text that is already JSON: punctuation, hex digits
// and dumped operations.
void append_raw(SecretBytes& out, std::string_view raw) { out.append(bytes_of(raw)); }

}  // namespace

Task<SecretString> build_grant(db::Pool& pool, Vault& vault) {
  // Flushed before the queries, so that operations the flush writes to the log are among the rows
  // read below.
  co_await oplog::flush(pool, vault);
  auto identity = vault.vault_identity();
  auto user = co_await db::get_user(pool, identity->user_id);
  auto personal =
      co_await pool.scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0");
  if (!personal) throw AppError::not_found("personal workspace");
  auto key_rows = co_await pool.query(
      "SELECT team_id, key_version, wrapped_key, created_by, created_at FROM team_keys\n"
      "WHERE recipient_user_id = ? AND team_id = ? ORDER BY key_version",
      identity->user_id, *personal);
  // Rows of one team are adjacent, so comparing with the last entry is enough: key versions 1, 2
  // and 3 of the personal team give one entry. With no key rows there is no entry, and teamOps
  // stays empty.
  std::vector<std::string> op_teams;
  for (const auto& row : key_rows) {
    auto team = row.get<std::string>(0);
    if (op_teams.empty() || op_teams.back() != team) op_teams.push_back(std::move(team));
  }
  std::vector<oplog::WireOp> ops;
  for (const auto& team : op_teams) {
    // Only operations on the team's own record are taken, hence the one id bound to both columns.
    // Rowid order carries over into the array.
    auto rows = co_await pool.query(
        "SELECT op_id, team_id, target_table, record_id, action, payload_json, hlc, author_user_id,\n"
        "author_device_id, signature, prev\n"
        "FROM operations_log WHERE target_table = 'teams' AND record_id = ?1 AND team_id = ?1 ORDER BY rowid",
        team);
    for (const auto& row : rows) ops.push_back(oplog::op_to_wire(oplog::read_op(row)));
  }

  SecretBytes out;
  append_raw(out, "{\"userId\":");
  append_text(out, identity->user_id);
  append_raw(out, ",\"displayName\":");
  append_text(out, user.display_name);
  append_raw(out, ",\"secret\":\"");
  {
    // The block ends the life of the secret and its hex copy as soon as they are appended.
    IdentitySecret secret = identity->secret();
    SecretString hex(to_hex(secret.span()));
    out.append(bytes_of(hex.view()));
  }
  append_raw(out, "\",\"signingKey\":\"");
  append_raw(out, to_hex(identity->signing_key.span()));
  append_raw(out, "\",\"encryptionKey\":\"");
  // The public half is derived from the stored secret; the receiver compares it with the key in
  // the peer's certificate.
  append_raw(out, to_hex(x25519_public_key(identity->encryption_secret).span()));
  append_raw(out, "\",\"personalTeamId\":");
  append_text(out, *personal);
  append_raw(out, ",\"teamKeys\":[");
  for (std::size_t i = 0; i < key_rows.size(); ++i) {
    const auto& row = key_rows[i];
    if (i > 0) append_raw(out, ",");
    append_raw(out, "{\"teamId\":");
    append_text(out, row.get<std::string>(0));
    // Doubled braces are literal ones in fmt: version 3 gives ,"keyVersion":3 and the opening of
    // wrappedKey.
    append_raw(out, fmt::format(",\"keyVersion\":{},\"wrappedKey\":\"", row.get<std::int64_t>(1)));
    append_raw(out, to_hex(row.get<db::Blob>(2)));
    append_raw(out, "\",\"createdBy\":");
    append_text(out, row.get<std::string>(3));
    append_raw(out, fmt::format(",\"createdAt\":{}}}", row.get<std::int64_t>(4)));
  }
  append_raw(out, "],\"teamOps\":[");
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) append_raw(out, ",");
    try {
      append_raw(out, Json(ops[i]).dump());
    } catch (const Json::exception& e) {
      throw AppError::json(e.what());
    }
  }
  append_raw(out, "]}");
  co_return SecretString(std::string(out.view()));
}

std::string seal_grant(const PairingKeys& keys, SecretString grant_json) {
  auto key = pairing_expand(keys, "grant");
  // A fixed nonce needs a key that seals one text only. The key depends on both sides' fresh
  // nonces through the transcript, so it differs per handshake; sealing a second text with the
  // same keys would repeat the pair.
  const Nonce12 zero{};
  std::vector<std::uint8_t> sealed;
  try {
    sealed = aead_encrypt(key.span(), zero, bytes_of(kGrantAad), bytes_of(grant_json.view()));
  } catch (const AppError&) {
    throw AppError::crypto("could not encrypt the pairing grant");
  }
  return to_hex(sealed);
}

Grant open_grant(const PairingKeys& keys, std::string_view sealed) {
  auto bytes = from_hex(sealed);
  if (!bytes) throw AppError::net(std::string(kUnreadableGrant));
  auto key = pairing_expand(keys, "grant");
  const Nonce12 zero{};
  auto plain = aead_decrypt(key.span(), zero, bytes_of(kGrantAad), *bytes);
  if (!plain) throw AppError::net(std::string(kUnreadableGrant));
  return read_grant_json(plain->view());
}

}  // namespace spindlecrest::net
