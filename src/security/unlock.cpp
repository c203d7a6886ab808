#include "security/unlock.hpp"

#include <filesystem>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "db/pool.hpp"
#include "db/teams.hpp"
#include "db/users.hpp"
#include "membership/keys.hpp"
#include "net/node/lifecycle.hpp"
#include "oplog/flush.hpp"
#include "oplog/hlc.hpp"
#include "security/identity_key_file.hpp"
#include "security/identity_setup.hpp"
#include "security/key_store.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "vault/vault.hpp"
#include "vault/wrap.hpp"

namespace spindlecrest {

IdentityStatus security_status(AppState& state) { return *state.status.lock(); }

IdentityStatus set_security_status(AppState& state, IdentityStatus status) {
  *state.status.lock() = status;
  return status;
}

Task<std::optional<IdentityRecord>> load_identity_record(db::Handle& db) {
  auto user_id = co_await settings::get_app_setting(db, std::string(settings::keys::kUserId));
  auto device_id = co_await settings::get_app_setting(db, std::string(settings::keys::kDeviceId));
  if (!user_id || !device_id) co_return std::nullopt;
  auto text = co_await settings::get_app_setting(db, std::string(settings::keys::kIdentityStorage));
  auto storage = text ? parse_key_storage(*text) : std::nullopt;
  if (!storage) throw AppError::crypto("unknown key storage");
  co_return IdentityRecord{*user_id, *device_id, *storage};
}

namespace {

// Personal workspaces without any team_keys row get their first key, wrapped for the user, under
// a version drawn at random: another device of the user that keyed the same workspace (a library
// taken up again) holds another version, and both keys stay.
Task<void> key_personal_workspaces(AppState& state, const Identity& identity) {
  auto teams = co_await state.db->query(
      "SELECT team_id FROM teams t\n"
      "              WHERE is_deleted = 0 AND is_personal = 1\n"
      "                AND NOT EXISTS (SELECT 1 FROM team_keys k WHERE k.team_id = t.team_id)");
  const auto own_key = x25519_public_key(identity.encryption_secret);
  for (const auto& row : teams) {
    auto team_id = row.get<std::string>(0);
    auto key = random_key<WorkspaceKey>();
    const auto version = static_cast<std::int64_t>(membership::new_key_version({}));
    auto wrapped = wrap_key(own_key, key, key_context(team_id, static_cast<std::uint32_t>(version)));
    auto now = now_ms();
    auto tx = co_await state.db->begin();
    co_await tx.execute(
        "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at)\n"
        "                 VALUES (?, ?, ?, ?, ?, ?)",
        team_id, version, identity.user_id, db::Blob(wrapped), identity.user_id, now);
    co_await tx.execute(
        "UPDATE teams SET key_version = ?, created_by = COALESCE(created_by, ?), updated_at = ?\n"
        "                  WHERE team_id = ?",
        version, identity.user_id, now, team_id);
    co_await tx.commit();
  }
}

Task<void> load_personal_keys(AppState& state, const Identity& identity) {
  auto rows = co_await state.db->query(
      "SELECT k.team_id, k.key_version, k.wrapped_key FROM team_keys k JOIN teams t ON t.team_id = k.team_id\n"
      "              WHERE k.recipient_user_id = ? AND t.is_personal = 1",
      identity.user_id);
  for (const auto& row : rows) {
    auto team_id = row.get<std::string>(0);
    auto version = membership::key_version_of(row.get<std::int64_t>(1));
    if (!version) throw AppError::crypto("invalid key version");
    auto key = unwrap_key(identity, row.get<db::Blob>(2), key_context(team_id, *version));
    state.vault->add_workspace_key(team_id, *version, key);
  }
}

Task<void> seed_clock(AppState& state) {
  auto max = co_await state.db->scalar<std::string>("SELECT MAX(hlc) FROM operations_log");
  if (max) state.vault->witness_hlc(oplog::parse_hlc(*max));
}

// Secrets of the earlier scheme (nonce, ChaCha20-Poly1305 under the legacy key, the credential
// id as associated data) are sealed again with the workspace key.
Task<void> reseal_legacy_secrets(AppState& state) {
  auto count =
      co_await state.db->scalar<std::int64_t>("SELECT COUNT(*) FROM credentials WHERE legacy_secret IS NOT NULL");
  if (!count || *count < 1) co_return;
  auto& keystore = *state.keystore;
  auto dir = state.data_dir;
  auto read_key = [&keystore, dir] { return legacy_vault_key(keystore, dir); };
  std::optional<AeadKey> legacy = co_await run_blocking(read_key);
  auto rows =
      co_await state.db->query("SELECT id, team_id, legacy_secret FROM credentials WHERE legacy_secret IS NOT NULL");
  std::size_t resealed = 0;
  std::size_t unreadable = 0;
  for (const auto& row : rows) {
    auto id = row.get<std::string>(0);
    auto team_id = row.get<std::string>(1);
    auto blob = row.get<db::Blob>(2);
    std::optional<SecretBytes> plain;
    if (legacy && blob.size() >= 12) {
      Nonce12 nonce{};
      std::copy_n(blob.begin(), 12, nonce.begin());
      plain = aead_decrypt(legacy->span(), nonce, bytes_of(id), ByteView(blob).subspan(12));
    }
    if (!plain) {
      ++unreadable;
      continue;
    }
    auto sealed = state.vault->seal_secret(team_id, id, plain->span());
    plain.reset();
    co_await state.db->execute("UPDATE credentials SET encrypted_secret = ?, legacy_secret = NULL WHERE id = ?",
                               db::Blob(sealed), id);
    ++resealed;
  }
  log::info(log::kSecurity, "re-sealed {} pre-M3 secrets with the workspace key ({} could not be read)", resealed,
            unreadable);
}

}  // namespace

Task<void> open_vault(AppState& state, const Identity& identity) {
  auto user = co_await db::get_user(*state.db, identity.user_id);
  if (user.ed25519_pubkey.size() != 32 ||
      !std::equal(user.ed25519_pubkey.begin(), user.ed25519_pubkey.end(), identity.signing_key.bytes.begin())) {
    throw AppError::crypto("The stored identity key doesn't belong to this device's identity");
  }
  state.vault->unlock_vault(identity);
  auto installed = state.vault->vault_identity();
  co_await key_personal_workspaces(state, *installed);
  co_await load_personal_keys(state, *installed);
  co_await membership::load_team_keys(*state.db, *state.vault);
  co_await seed_clock(state);
  co_await reseal_legacy_secrets(state);
  co_await oplog::flush(*state.db, *state.vault);
}

namespace {

Task<std::optional<IdentitySecret>> keychain_load(AppState& state, std::string user_id) {
  auto& keystore = *state.keystore;
  auto fn = [&keystore, user_id] { return keystore.load(user_id); };
  co_return co_await run_blocking(fn);
}

Task<IdentitySecret> read_key_file(AppState& state, std::optional<SecretString> password) {
  auto dir = state.data_dir;
  auto fn = [dir, password] { return read_identity_key_file(dir, password); };
  co_return co_await run_blocking(fn);
}

bool asks_for_password(const AppError& e) {
  return e.kind() == ErrorKind::Validation && e.text() == "Enter your master password";
}

// A key file of an earlier build is written again with its user id and Personal workspace, so
// that a library lost later does not lose the identity or those records with it. A protected one
// needs the password that just opened it. A failure is only logged: the file stays as it was.
Task<void> name_key_file_owner(AppState& state, const Identity& identity, std::optional<SecretString> password) {
  auto dir = state.data_dir;
  try {
    auto personal = co_await db::personal_team_id(*state.db);
    KeyFileIds ids{identity.user_id, std::move(personal)};
    auto fn = [dir, password, ids, secret = identity.secret()] {
      auto owner = inspect_identity_key_file(dir);
      if ((owner.user_id && owner.personal_team_id) || (owner.is_protected && !password)) return false;
      write_identity_key_file(dir, kIdentityKeyFile, ids, secret, owner.is_protected ? password : std::nullopt);
      return true;
    };
    const bool written = co_await run_blocking(fn);
    if (written) log::info(log::kSecurity, "the identity key file now names its user id and Personal workspace");
  } catch (const AppError& e) {
    log::warn(log::kSecurity, "could not name the user id and Personal workspace in the identity key file: {}",
              log::safe(e.display()));
  }
}

// The identity of the key file in a new library: the file's user id, a new device id.
Task<IdentityStatus> take_up_key_file(AppState& state, std::optional<SecretString> password) {
  auto dir = state.data_dir;
  auto inspect = [dir] { return inspect_identity_key_file(dir); };
  KeyFileOwner owner = co_await run_blocking(inspect);
  if (!owner.user_id) throw AppError::not_found("identity");
  auto secret = co_await read_key_file(state, std::move(password));
  auto identity = identity_from_secret(*owner.user_id, new_ulid_string(), secret);
  // The Personal workspace the file names, which the user's other devices bring back; before the
  // user is recorded, so that a start cut short in between takes it up again.
  if (owner.personal_team_id) {
    auto tx = co_await state.db->begin();
    const bool taken = co_await db::take_personal_team_id(tx, *owner.personal_team_id);
    co_await tx.commit();
    if (!taken) log::warn(log::kSecurity, "the library's Personal workspace already holds changes; it keeps its id");
  }
  co_await create_local_user(*state.db, identity, owner.is_protected ? KeyStorage::Password : KeyStorage::File);
  co_await open_vault(state, identity);
  log::info(log::kSecurity, "identity {} taken up again in a new library", log::safe(identity.user_id));
  co_return IdentityStatus::recovered_identity();
}

// An identity already on the device though the library names none: the key file, else the
// keychain's identity entries. It is never replaced: taken up again when the file says whose it
// is, else kept for the user to decide.
Task<std::optional<IdentityStatus>> find_kept_identity(AppState& state) {
  auto dir = state.data_dir;
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(dir / kIdentityKeyFile, ec).type();
  if (type != std::filesystem::file_type::not_found) {
    // Whatever cannot be read says so through the file's own error.
    auto inspect = [dir] { return inspect_identity_key_file(dir); };
    KeyFileOwner owner = co_await run_blocking(inspect);
    if (!owner.user_id) {
      co_return IdentityStatus::kept_file((dir / kIdentityKeyFile).string(), kept_key_file_name(dir));
    }
    if (owner.is_protected) co_return IdentityStatus::locked();
    co_return co_await take_up_key_file(state, std::nullopt);
  }
  auto& keystore = *state.keystore;
  auto list = [&keystore] { return keystore.identity_entries(); };
  std::vector<std::string> entries = co_await run_blocking(list);
  if (!entries.empty()) co_return IdentityStatus::kept_in_keychain(std::move(entries));
  co_return std::nullopt;
}

Task<IdentityStatus> bring_up(AppState& state) {
  auto record = co_await load_identity_record(*state.db);
  if (record) {
    auto dir = state.data_dir;
    auto user_id = record->user_id;
    auto settle = [dir, user_id] { settle_identity_key_file(dir, user_id); };
    co_await run_blocking(settle);
  }
  record = co_await load_identity_record(*state.db);

  if (!record) {
    auto kept = co_await find_kept_identity(state);
    if (kept) co_return *kept;
    co_return co_await make_first_identity(state);
  }

  switch (record->storage) {
    case KeyStorage::Password: co_return IdentityStatus::locked();
    case KeyStorage::File: {
      std::optional<IdentitySecret> secret;
      bool protected_file = false;
      try {
        secret = co_await read_key_file(state, std::nullopt);
      } catch (const AppError& e) {
        // A key file protected meanwhile (an interrupted set_master_password) waits for unlock.
        if (!asks_for_password(e)) throw;
        protected_file = true;
      }
      if (protected_file) co_return IdentityStatus::locked();
      auto identity = identity_from_secret(record->user_id, record->device_id, *secret);
      co_await open_vault(state, identity);
      co_await name_key_file_owner(state, identity, std::nullopt);
      co_return IdentityStatus::unlocked();
    }
    case KeyStorage::Keychain: {
      auto secret = co_await keychain_load(state, record->user_id);
      if (!secret) {
        throw AppError::crypto(
            "Your identity key is missing from the OS keychain, so saved secrets can't be decrypted.");
      }
      auto identity = identity_from_secret(record->user_id, record->device_id, *secret);
      co_await open_vault(state, identity);
      co_return IdentityStatus::unlocked();
    }
  }
  co_return IdentityStatus::error("unknown key storage");
}

}  // namespace

Task<IdentityStatus> make_first_identity(AppState& state) {
  auto user_id = new_ulid_string();
  auto device_id = new_ulid_string();
  auto identity = generate_identity(user_id, device_id);
  bool stored = true;
  try {
    co_await keychain_store(state, identity);
  } catch (const AppError&) {
    // No usable keychain: the user sets up a master password or a plain key file instead.
    stored = false;
  }
  if (!stored) co_return IdentityStatus::needs_setup();
  co_await create_local_user(*state.db, identity, KeyStorage::Keychain);
  co_await open_vault(state, identity);
  co_return IdentityStatus::unlocked();
}

Task<IdentityStatus> unlock_at_startup(AppState& state) {
  IdentityStatus status;
  try {
    status = co_await bring_up(state);
  } catch (const AppError& e) {
    status = IdentityStatus::error(e.display());
  } catch (const std::exception& e) {
    status = IdentityStatus::error(e.what());
  }
  co_return set_security_status(state, status);
}

Task<Json> unlock(AppState& state, SecretString password) {
  auto status = security_status(state);
  if (status.state != IdentityStatus::State::Locked) co_return status_json(status);
  auto record = co_await load_identity_record(*state.db);
  if (!record) {
    // Locked without a library: a protected key file that says whose it is.
    // Named first: g++ 12 mishandles a co_await inside a larger expression.
    auto taken_up = co_await take_up_key_file(state, std::move(password));
    auto recovered = set_security_status(state, taken_up);
    co_await start_networking_if_off(state, recovered);
    co_return status_json(recovered);
  }
  std::optional<IdentitySecret> secret;
  try {
    secret = co_await read_key_file(state, password);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::crypto(e.what());
  }
  auto identity = identity_from_secret(record->user_id, record->device_id, *secret);
  secret.reset();
  co_await open_vault(state, identity);
  co_await name_key_file_owner(state, identity, std::move(password));
  // Locked under storage "file" means the file was protected meanwhile: it now says so.
  if (record->storage == KeyStorage::File) {
    co_await settings::set_app_setting(*state.db, std::string(settings::keys::kIdentityStorage),
                                       std::string(key_storage_text(KeyStorage::Password)));
  }
  auto unlocked = set_security_status(state, IdentityStatus::unlocked());
  co_await start_networking_if_off(state, unlocked);
  co_return status_json(unlocked);
}

Task<void> start_networking_if_off(AppState& state, const IdentityStatus& status) {
  if (!status.is_unlocked()) co_return;
  if (state.net.status.lock()->phase != NetPhase::Off) co_return;
  co_await net::start_networking(state.net);
}

}  // namespace spindlecrest
