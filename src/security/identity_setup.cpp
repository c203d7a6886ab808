/*
 * Carries out first set-up, the replacement of a kept key by a new identity, and the change to or
 * from a master password. Where a flow stores the key, it first writes the new copy, then records
 * its place under `kIdentityStorage`, and removes an old copy last, so the recorded place is not
 * left without a key when a step throws. `setup_identity` also shares `made_identity` with its own
 * later calls, which lets a retry go on with the identity a failed attempt made. The password
 * changes take the identity from the vault, so the vault has to be open before they run.
 */
#include "security/identity_setup.hpp"

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "db/pool.hpp"
#include "db/teams.hpp"
#include "security/identity_key_file.hpp"
#include "security/key_store.hpp"
#include "security/profile.hpp"
#include "security/unlock.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "vault/vault.hpp"

namespace spindlecrest {

namespace {
db::Blob blob_of(ByteView v) { return db::Blob(v.begin(), v.end()); }
}  // namespace

// The row and the settings all go through `tx`, so they become visible together at the commit.
// `setup_identity` relies on this: a recorded identity comes with its device id and storage kind.
Task<void> create_local_user(db::Pool& db, const Identity& identity, KeyStorage storage) {
  auto now = now_ms();
  auto tx = co_await db.begin();
  co_await tx.execute(
      "INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)\n"
      "             VALUES (?, ?, ?, ?, ?, ?)",
      identity.user_id, default_display_name(), blob_of(identity.signing_key.span()),
      blob_of(identity.encryption_key.span()), now, now);
  co_await settings::set_app_setting(tx, std::string(settings::keys::kUserId), identity.user_id);
  co_await settings::set_app_setting(tx, std::string(settings::keys::kDeviceId), identity.device_id);
  co_await settings::set_app_setting(tx, std::string(settings::keys::kIdentityStorage),
                                     std::string(key_storage_text(storage)));
  co_await tx.commit();
}

Task<void> store_identity_key(AppState& state, const std::optional<SecretString>& password, const Identity& identity,
                              bool replace) {
  auto dir = state.data_dir;
  auto personal = co_await db::personal_team_id(*state.db);
  KeyFileIds ids{identity.user_id, std::move(personal)};
  // The closure holds its own copies of the directory, password, ids and secret, so the work on
  // the blocking pool uses nothing of the caller's but the code itself.
  auto fn = [dir, password, replace, ids, secret = identity.secret()] {
    if (replace) {
      write_identity_key_file(dir, kIdentityKeyFile, ids, secret, password);
    } else {
      create_identity_key_file(dir, ids, secret, password);
    }
  };
  co_await run_blocking(fn);
}

Task<void> keychain_store(AppState& state, const Identity& identity) {
  auto& keystore = *state.keystore;
  // The key store is captured by reference, so `state` must outlive the await; the user id and
  // secret are copied.
  auto fn = [&keystore, user_id = identity.user_id, secret = identity.secret()] { keystore.store(user_id, secret); };
  co_await run_blocking(fn);
}

Task<void> verify_current_password(AppState& state, const std::optional<SecretString>& current) {
  if (!current) throw AppError::validation("Enter your current master password");
  auto dir = state.data_dir;
  // The decrypted secret is thrown away: the check passes when reading the file does not throw.
  auto fn = [dir, current] { read_identity_key_file(dir, current); };
  co_await run_blocking(fn);
}

// Outside NeedsSetup this changes nothing and returns the current status, so a repeated call after
// success is harmless. Otherwise there are three ways to get an identity: reuse the one made in
// this run, open the recorded one from its storage, or generate one. All three then meet at
// `open_vault`.
Task<Json> setup_identity(AppState& state, std::optional<SecretString> password) {
  auto status = security_status(state);
  if (status.state != IdentityStatus::State::NeedsSetup) co_return status_json(status);
  if (password) check_master_password(password->view());

  std::optional<Identity> identity;
  auto recorded = co_await load_identity_record(*state.db);
  // Copies the shared pointer and lets go of the lock at the end of the statement, so the lock is
  // not held across the awaits below.
  auto made = *state.made_identity.lock();
  if (recorded && made && made->user_id == recorded->user_id && recorded->storage != KeyStorage::Keychain) {
    // An earlier attempt in this run committed the local user and failed later: open that
    // identity again instead of making a second one. The retry may choose another protection
    // than the first attempt: the key file follows it.
    identity = *made;
    auto storage = password ? KeyStorage::Password : KeyStorage::File;
    // The file is rewritten before the setting. For example, a first attempt with a password
    // recorded Password; a retry without one writes a plain file, then records File.
    co_await store_identity_key(state, password, *identity);
    co_await settings::set_app_setting(*state.db, std::string(settings::keys::kIdentityStorage),
                                       std::string(key_storage_text(storage)));
  } else if (recorded) {
    // Recorded but not made in this run: open it from where it is kept.
    std::optional<IdentitySecret> secret;
    if (recorded->storage == KeyStorage::Keychain) {
      auto& keystore = *state.keystore;
      auto fn = [&keystore, user_id = recorded->user_id] { return keystore.load(user_id); };
      secret = co_await run_blocking(fn);
      if (!secret)
        throw AppError::crypto(
            "Your identity key is missing from the OS keychain, so saved secrets can't be decrypted.");
    } else {
      auto dir = state.data_dir;
      // Here the password opens the existing file and does not choose a new protection; the
      // recorded storage stays as it is.
      auto fn = [dir, password] { return read_identity_key_file(dir, password); };
      secret = co_await run_blocking(fn);
    }
    identity = identity_from_secret(recorded->user_id, recorded->device_id, *secret);
  } else {
    // An attempt in this run that failed before recording the user comes back with its identity,
    // and its key file follows this choice; a new identity's key file replaces nothing.
    if (made) {
      identity = *made;
    } else {
      auto user_id = new_ulid_string();
      auto device_id = new_ulid_string();
      identity = generate_identity(user_id, device_id);
      *state.made_identity.lock() = std::make_shared<const Identity>(*identity);
    }
    // The new identity was put in `made_identity` before this write, so a failure from here on can
    // be retried with the same key. The file also comes before the database row: in the other
    // order, a stop between the two would leave a recorded user whose key was stored nowhere.
    // `replace` is true only when an earlier attempt may already have written this identity's
    // file.
    co_await store_identity_key(state, password, *identity, made != nullptr);
    co_await create_local_user(*state.db, *identity, password ? KeyStorage::Password : KeyStorage::File);
  }
  co_await open_vault(state, *identity);
  // Cleared only once the vault is open; if `open_vault` throws, the next call still finds the
  // identity.
  state.made_identity.lock()->reset();
  auto unlocked = set_security_status(state, IdentityStatus::unlocked());
  co_await start_networking_if_off(state, unlocked);
  co_return status_json(unlocked);
}

// Acts only in the KeyKept state. The rename comes first, because a new key file is not to take
// the place of the kept one; if the rename throws, the status is still KeyKept and the call can be
// repeated.
Task<Json> start_new_identity(AppState& state) {
  auto status = security_status(state);
  if (status.state != IdentityStatus::State::KeyKept) co_return status_json(status);
  const std::string kept_as = status.keep_as;
  if (!kept_as.empty()) {
    auto dir = state.data_dir;
    auto fn = [dir, kept_as] { set_aside_identity_key_file(dir, kept_as); };
    co_await run_blocking(fn);
    log::info(log::kSecurity, "the identity key file is kept as {}", log::safe(kept_as));
    // The key is aside: from here on a failure leaves an ordinary set-up.
    set_security_status(state, IdentityStatus::needs_setup());
  }
  // Named first: g++ 12 mishandles a co_await inside a larger expression.
  auto first = co_await make_first_identity(state);
  auto next = set_security_status(state, first);
  co_await start_networking_if_off(state, next);
  auto j = status_json(next);
  if (!kept_as.empty()) j["keptAs"] = kept_as;
  co_return j;
}

// `current` is checked only when a password protects the key now; with keychain or plain file
// storage it is ignored.
Task<Json> set_master_password(AppState& state, std::optional<SecretString> current, SecretString password) {
  check_master_password(password.view());
  auto record = co_await load_identity_record(*state.db);
  if (!record) throw AppError::not_found("identity");
  if (record->storage == KeyStorage::Password) co_await verify_current_password(state, current);
  auto identity = state.vault->vault_identity();
  co_await store_identity_key(state, password, *identity);
  co_await settings::set_app_setting(*state.db, std::string(settings::keys::kIdentityStorage),
                                     std::string(key_storage_text(KeyStorage::Password)));
  // The keychain entry goes last. Until the setting says Password, the recorded place is still the
  // keychain, so a failure above leaves an entry that can be loaded.
  if (record->storage == KeyStorage::Keychain) {
    auto& keystore = *state.keystore;
    auto fn = [&keystore, user_id = record->user_id] { keystore.delete_entry(user_id); };
    co_await run_blocking(fn);
  }
  co_return co_await build_profile(*state.db);
}

// Prefers the keychain and falls back to a plain key file. When no password is set, it returns the
// profile without looking at `current`.
Task<Json> remove_master_password(AppState& state, SecretString current) {
  auto record = co_await load_identity_record(*state.db);
  if (!record) throw AppError::not_found("identity");
  if (record->storage != KeyStorage::Password) co_return co_await build_profile(*state.db);
  co_await verify_current_password(state, current);
  auto identity = state.vault->vault_identity();
  KeyStorage storage = KeyStorage::Keychain;
  try {
    // `KeyStore::store` reads the entry back, so getting past this line means that the keychain
    // really holds the key.
    co_await keychain_store(state, *identity);
  } catch (const AppError&) {
    // The keychain refused: keep the key in a plain file instead.
    storage = KeyStorage::File;
  }
  // Done after the handler because C++ does not allow `co_await` inside a catch block; `storage`
  // carries the outcome here. This write replaces the protected file.
  if (storage == KeyStorage::File) co_await store_identity_key(state, std::nullopt, *identity);
  co_await settings::set_app_setting(*state.db, std::string(settings::keys::kIdentityStorage),
                                     std::string(key_storage_text(storage)));
  // The protected file is deleted only after the setting names the keychain; in the File case the
  // same file now holds the plain key and must stay.
  if (storage == KeyStorage::Keychain) delete_identity_key_file(state.data_dir);
  co_return co_await build_profile(*state.db);
}

}  // namespace spindlecrest
