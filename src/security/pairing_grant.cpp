/*
 * Replaces this device's identity with the one a pairing grant carries. Most checks come first and
 * work in memory: a temporary vault takes the grant's keys while the app's own vault keeps the old
 * identity. The new secret is then stored beside the old one, and a single transaction, run under
 * the vault's flush lock, applies the granted operations, moves or deletes the old Personal
 * workspace and changes the stored user id. Only after the commit is the old key dropped and the
 * vault opened as the new user, so a failure that late is reported or logged but not undone.
 */
#include "security/pairing_grant.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/seams.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "db/pool.hpp"
#include "db/teams.hpp"
#include "membership/keys.hpp"
#include "oplog/apply.hpp"
#include "oplog/flush.hpp"
#include "security/identity_key_file.hpp"
#include "security/identity_setup.hpp"
#include "security/key_store.hpp"
#include "security/unlock.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "vault/wrap.hpp"

namespace spindlecrest {

namespace {

// The hook is copied under the seam mutex and called after its release, so a hook may block or
// take that mutex itself. Without SC_TEST_SEAMS the body is empty, which is why the parameter may
// go unused.
void fault_point([[maybe_unused]] int step) {
#ifdef SC_TEST_SEAMS
  std::function<void(int)> hook;
  {
    std::lock_guard lock(seams::seam_mutex());
    hook = seams::pairing_grant_step;
  }
  if (hook) hook(step);
#endif
}

// An empty `plain` means the old vault couldn't open the secret; apply_grant then counts it as
// lost and sets the column to NULL.
struct KeptSecret {
  std::string credential_id;
  std::optional<SecretBytes> plain;
};

struct DecodedKey {
  std::string team_id;
  std::uint32_t version = 0;
  db::Blob wrapped;
  // Points into the grant's own team_keys, so the grant must outlive the list of decoded keys.
  const net::GrantedKey* granted = nullptr;
};

// Every record of the workspace queued again as an insertion, for the new identity to sign.
constexpr const char* kRequeue[] = {
    "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)\n"
    "SELECT 'credentials', id, team_id, NULL, json_object('name', name, 'cred_type', cred_type, 'username', username,"
    " 'encrypted_secret', CASE WHEN encrypted_secret IS NULL THEN NULL ELSE lower(hex(encrypted_secret)) END,"
    " 'public_key', public_key, 'fingerprint', fingerprint,"
    " 'has_passphrase', has_passphrase, 'created_at', created_at, 'is_deleted', is_deleted)\n"
    "FROM credentials WHERE team_id = ?1 ORDER BY created_at",
    "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)\n"
    "SELECT 'tags', id, team_id, NULL, json_object('key', key, 'value', value, 'color', color,"
    " 'created_at', created_at, 'is_deleted', is_deleted)\n"
    "FROM tags WHERE team_id = ?1 ORDER BY created_at",
    "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)\n"
    "SELECT 'connections', id, team_id, NULL, json_object('name', name, 'host', host, 'port', port,"
    " 'username', username, 'credential_id', credential_id, 'jump_host_id', jump_host_id, 'notes', notes,"
    " 'port_forwards', port_forwards, 'created_at', created_at, 'is_deleted', is_deleted)\n"
    "FROM connections WHERE team_id = ?1 ORDER BY created_at",
    "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)\n"
    "SELECT 'connection_tags', connection_id || ':' || tag_id, team_id, NULL, json_object('connection_id',"
    " connection_id, 'tag_id', tag_id, 'is_deleted', is_deleted)\n"
    "FROM connection_tags WHERE team_id = ?1 ORDER BY updated_at",
    "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)\n"
    "SELECT 'known_hosts', id, team_id, NULL, json_object('host', host, 'port', port, 'key_type', key_type,"
    " 'public_key', public_key, 'fingerprint', fingerprint, 'is_cert_authority', is_cert_authority,"
    " 'created_at', created_at, 'is_deleted', is_deleted)\n"
    "FROM known_hosts WHERE team_id = ?1 ORDER BY created_at",
};

// The length is checked before decoding because the destination holds exactly 64 bytes, which is
// 128 hex digits; 126 digits give nothing rather than a partly filled secret.
std::optional<IdentitySecret> decode_secret(const SecretString& hex) {
  IdentitySecret secret;
  if (hex.size() != 128 || !from_hex_into(hex.view(), {secret.data(), 64})) return std::nullopt;
  return secret;
}

// Keeps the storage kind the device already uses. The user id is part of the keychain entry's name
// and of the file name, so the new key never overwrites the old one, which must stay usable until
// the commit.
Task<void> store_new_key(AppState& state, const IdentityRecord& record, const KeyFileIds& ids,
                         const IdentitySecret& secret, const std::optional<SecretString>& password) {
  const std::string& user_id = ids.user_id;
  try {
    if (record.storage == KeyStorage::Keychain) {
      auto& keystore = *state.keystore;
      // The user id and secret are copied into the closure, but the key store is held by
      // reference, so `state` must outlive the blocking call.
      auto fn = [&keystore, user_id, secret] { keystore.store(user_id, secret); };
      co_await run_blocking(fn);
    } else {
      auto dir = state.data_dir;
      auto name = std::string(kIdentityKeyFile) + "." + user_id;
      std::optional<SecretString> protect;
      // Only password storage passes the password on; with plain file storage a password the
      // caller supplied is ignored.
      if (record.storage == KeyStorage::Password) protect = password;
      auto fn = [dir, name, ids, secret, protect] { write_identity_key_file(dir, name, ids, secret, protect); };
      co_await run_blocking(fn);
    }
  } catch (const AppError&) {
    // An AppError keeps its own kind and text; other exceptions, such as a KeychainError, become
    // Crypto errors.
    throw;
  } catch (const std::exception& e) {
    throw AppError::crypto(e.what());
  }
}

// After the commit: the key file or keychain entry settled; a failure is only logged, since the
// next start settles again.
Task<void> settle_new_key(AppState& state, const IdentityRecord& record, const std::string& user_id) {
  try {
    fault_point(27);
    // The two branches need different ids: the keychain already holds the new entry under its
    // final name, so the old user's entry goes, while the file branch names the new user whose
    // file has to be put in place.
    if (record.storage == KeyStorage::Keychain) {
      auto& keystore = *state.keystore;
      auto old_user = record.user_id;
      auto fn = [&keystore, old_user] { keystore.delete_entry(old_user); };
      co_await run_blocking(fn);
    } else {
      auto dir = state.data_dir;
      auto fn = [dir, user_id] { settle_identity_key_file(dir, user_id); };
      co_await run_blocking(fn);
    }
    fault_point(29);
  } catch (const AppError& e) {
    log::warn(log::kPairing, "could not settle the new identity key: {}", log::safe(e.display()));
  } catch (const std::exception& e) {
    log::warn(log::kPairing, "could not settle the new identity key: {}", log::safe(e.what()));
  }
}

}  // namespace

Json pair_result_json(const PairResult& result) {
  Json j = Json::object();
  j["displayName"] = result.display_name;
  j["connections"] = result.connections;
  j["credentials"] = result.credentials;
  j["secretsLost"] = result.secrets_lost;
  return j;
}

Task<void> require_pairable(db::Pool& pool) {
  auto shared =
      co_await pool.scalar<std::int64_t>("SELECT COUNT(*) FROM teams WHERE is_personal = 0 AND is_deleted = 0");
  if (shared.value_or(0) > 0)
    throw AppError::validation("This device belongs to a team workspace, so it can't be paired");
}

// The grant is taken by reference and still read after many suspensions, so the caller must keep
// it alive until the task ends.
Task<PairResult> apply_grant(AppState& state, const net::Grant& grant, std::string source_node, bool keep_data,
                             std::optional<SecretString> password) {
  auto& pool = *state.db;
  const std::int64_t now = now_ms();
  // With password storage, "" therefore ends in the request for the master password below instead
  // of reaching verify_current_password.
  if (password && password->empty()) password.reset();

  auto record = co_await load_identity_record(pool);
  if (!record) throw AppError::not_found("identity");
  // Taking on the same user id would be destructive: the transaction deletes the old user's row
  // and keys by that id, and settling deletes the old user's keychain entry.
  if (record->user_id == grant.user_id) throw AppError::validation("This device already uses that identity");
  co_await require_pairable(pool);
  if (record->storage == KeyStorage::Password) {
    if (!password) throw AppError::validation("Enter this device's master password to pair it");
    // The same password goes on to protect the new key file, so it has to be checked before that
    // file is written.
    co_await verify_current_password(state, password);
  }
  // The user id names a key file and a keychain entry.
  if (!is_ulid(grant.user_id)) throw AppError::crypto("The pairing grant's identity is malformed");
  // One operation of another workspace refuses the whole grant, before anything is stored.
  for (const auto& op : grant.team_ops) {
    if (op.team_id != grant.personal_team_id)
      throw AppError::net("The pairing grant holds operations of another workspace");
  }
  auto secret = decode_secret(grant.secret);
  if (!secret) throw AppError::crypto("The pairing grant's key is malformed");
  // The user id and keys come from the grant, but the device id stays this device's own. The
  // public keys derived from the secret are compared as hex text, so the grant must spell them
  // exactly as to_hex does.
  const Identity identity = identity_from_secret(grant.user_id, record->device_id, *secret);
  if (to_hex(identity.signing_key.span()) != grant.signing_key ||
      to_hex(identity.encryption_key.span()) != grant.encryption_key) {
    throw AppError::crypto("The pairing grant's key doesn't match its identity");
  }
  // A vault apart from state.vault, which still needs the old keys to open the kept secrets and to
  // flush.
  auto temp = new_vault();
  temp->unlock_vault(identity);
  std::vector<DecodedKey> keys;
  for (const auto& granted : grant.team_keys) {
    auto wrapped = from_hex(granted.wrapped_key);
    auto version = membership::key_version_of(granted.key_version);
    if (!wrapped || !version) throw AppError::crypto("malformed workspace key");
    const WorkspaceKey key = unwrap_key(identity, *wrapped, key_context(granted.team_id, *version));
    temp->add_workspace_key(granted.team_id, *version, key);
    // The row written later holds the key as it came, still wrapped; the unwrapped key goes only
    // into `temp`. `wrapped` may be moved only now, after unwrap_key has read it.
    keys.push_back(DecodedKey{granted.team_id, *version, std::move(*wrapped), &granted});
  }
  // Kept secrets are sealed with this key inside the transaction, so its absence must show before
  // the new identity is stored.
  if (!temp->has_workspace_key(grant.personal_team_id)) {
    throw AppError::crypto("The pairing grant has no key for its Personal workspace");
  }
  auto old_personal =
      co_await pool.scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0");
  if (!old_personal) throw AppError::not_found("personal workspace");
  std::vector<KeptSecret> kept;
  if (keep_data) {
    // There is no is_deleted filter, so deleted credentials are sealed anew too, and kRequeue
    // queues them as well.
    auto rows = co_await pool.query(
        "SELECT id, encrypted_secret FROM credentials WHERE team_id = ? AND encrypted_secret IS NOT NULL",
        *old_personal);
    for (const auto& row : rows) {
      KeptSecret k{row.get<std::string>(0), std::nullopt};
      // Opened now because the transaction deletes the old workspace's keys. A failure leaves
      // `plain` empty, so one unreadable secret doesn't stop the pairing.
      try {
        k.plain = state.vault->open_secret(*old_personal, k.credential_id, row.get<db::Blob>(1));
      } catch (const AppError&) {
      }
      kept.push_back(std::move(k));
    }
  }

  // Named first: g++ 12 destroys a temporary in a co_await expression twice.
  const KeyFileIds ids{grant.user_id, grant.personal_team_id};
  co_await store_new_key(state, *record, ids, *secret, password);
  fault_point(13);
  // Runs while state.vault still holds the old identity; whatever is left in the outbox afterwards
  // is dropped inside the transaction.
  co_await oplog::flush(pool, *state.vault);
  fault_point(14);

  PairResult result{grant.display_name, 0, 0, 0};
  {
    // The guard outlives the transaction's inner scope, so it is still held when the vault is
    // locked after the commit.
    auto guard = co_await state.vault->flush_lock().lock();
    {
      auto tx = co_await pool.begin();
      // SQLite then checks foreign keys at the commit, so keys can go in before their teams row
      // arrives and the old rows can go step by step. The setting ends with the transaction and so
      // has to be made inside it.
      co_await tx.execute("PRAGMA defer_foreign_keys = ON");
      const db::Blob signing_key(identity.signing_key.bytes.begin(), identity.signing_key.bytes.end());
      const db::Blob encryption_key(identity.encryption_key.bytes.begin(), identity.encryption_key.bytes.end());
      // A user row that already exists gets the grant's name and keys and a new updated_at, but
      // keeps its created_at.
      co_await tx.execute(
          "INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(user_id) DO UPDATE SET display_name = excluded.display_name,\n"
          "ed25519_pubkey = excluded.ed25519_pubkey, x25519_pubkey = excluded.x25519_pubkey, updated_at = excluded.updated_at",
          grant.user_id, grant.display_name, signing_key, encryption_key, now);
      for (const auto& k : keys) {
        // A key row that is already there is kept as it is, and a key listed twice in the grant is
        // harmless.
        co_await tx.execute(
            "INSERT OR IGNORE INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by,"
            " created_at)\nVALUES (?, ?, ?, ?, ?, ?)",
            k.team_id, static_cast<std::int64_t>(k.version), grant.user_id, k.wrapped, k.granted->created_by,
            k.granted->created_at);
      }
      auto ops = oplog::ops_from_wire(grant.team_ops);
      auto outcome = co_await oplog::apply_ops(tx, *temp, std::move(ops), source_node);
      // Refused operations alone don't fail the pairing. What counts is a live teams row for the
      // new workspace; without it the kept records would have nowhere to go.
      auto arrived =
          co_await tx.query_opt("SELECT 1 FROM teams WHERE team_id = ? AND is_deleted = 0", grant.personal_team_id);
      if (!arrived) {
        throw AppError::net(
            fmt::format("The other device's workspace didn't arrive ({} operations refused)", outcome.rejected.size()));
      }
      fault_point(20);
      if (keep_data) {
        // The old ciphertext can't simply move along, since it belongs to the old workspace's key.
        // With three secrets of which one couldn't be opened, two rows get new ciphertext, one
        // gets NULL, and secrets_lost is 1.
        for (auto& k : kept) {
          std::optional<db::Blob> sealed;
          if (k.plain) {
            sealed = temp->seal_secret(grant.personal_team_id, k.credential_id, k.plain->span());
          } else {
            ++result.secrets_lost;
          }
          co_await tx.execute("UPDATE credentials SET encrypted_secret = ? WHERE id = ?", sealed, k.credential_id);
        }
        co_await db::move_workspace_records(tx, *old_personal, grant.personal_team_id);
        // Counted after the move, so the totals also include live records the grant's operations
        // brought. Without keep_data both stay 0.
        auto connections = co_await tx.scalar<std::int64_t>(
            "SELECT COUNT(*) FROM connections WHERE team_id = ? AND is_deleted = 0", grant.personal_team_id);
        auto credentials = co_await tx.scalar<std::int64_t>(
            "SELECT COUNT(*) FROM credentials WHERE team_id = ? AND is_deleted = 0", grant.personal_team_id);
        result.connections = connections.value_or(0);
        result.credentials = credentials.value_or(0);
      } else {
        co_await db::delete_workspace_records(tx, *old_personal);
      }
      co_await tx.execute("DELETE FROM team_keys WHERE team_id = ?", *old_personal);
      co_await tx.execute("DELETE FROM operations_log WHERE team_id = ?", *old_personal);
      co_await tx.execute("DELETE FROM teams WHERE team_id = ?", *old_personal);
      // Covers every workspace, not just the old Personal one: keys wrapped for the old user are
      // no use to the new identity.
      co_await tx.execute("DELETE FROM team_keys WHERE recipient_user_id = ?", record->user_id);
      co_await tx.execute("DELETE FROM users WHERE user_id = ?", record->user_id);
      // Must come after the record changes above, so that nothing queued before or during the
      // switch remains, and before the requeue, whose rows it would otherwise wipe.
      co_await tx.execute("DELETE FROM oplog_outbox");
      if (keep_data) {
        // Credentials and tags are queued ahead of the connections and connection_tags rows that
        // refer to them.
        for (const char* sql : kRequeue) co_await tx.execute(sql, grant.personal_team_id);
      }
      // Changes in the same commit as the data, so an interruption leaves either the old user or
      // the new one, and the stored keys of both exist until settle_new_key runs.
      co_await settings::set_app_setting(tx, std::string(settings::keys::kUserId), grant.user_id);
      co_await tx.commit();
    }
    // Nothing may be signed as the old user from here on: a flush meanwhile finds the vault locked.
    state.vault->lock_vault();
  }
  co_await settle_new_key(state, *record, grant.user_id);
  try {
    // The switch is already committed here, so a failure can't go back to the old identity. The
    // vault is locked again and the same text goes to the status and to the caller.
    co_await open_vault(state, identity);
    fault_point(30);
  } catch (const AppError& e) {
    state.vault->lock_vault();
    auto text = fmt::format(
        "Pairing finished, but this device couldn't switch to the new identity: {}. Restart the app.", e.display());
    set_security_status(state, IdentityStatus::error(text));
    throw AppError::validation(text);
  }
  set_security_status(state, IdentityStatus::unlocked());
  log::info(log::kPairing, "paired: now {}'s device; kept {} connections and {} credentials ({} secrets lost)",
            log::safe(grant.user_id), result.connections, result.credentials, result.secrets_lost);
  co_return result;
}

}  // namespace spindlecrest
