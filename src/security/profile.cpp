/*
 * Assembles the user's profile from the identity record and the matching users row, and renames
 * the user. load_profile does the reading, and the other readers only turn its result into JSON. A
 * rename goes to the users row first, then to the user's team memberships, and is then flushed and
 * handed to sync.
 */
#include "security/profile.hpp"

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/time.hpp"
#include "db/pool.hpp"
#include "db/users.hpp"
#include "oplog/flush.hpp"
#include "security/status.hpp"
#include "security/unlock.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "vault/vault.hpp"

namespace spindlecrest {

Json profile_json(const Profile& p) {
  Json j = Json::object();
  j["userId"] = p.user_id;
  j["deviceId"] = p.device_id;
  j["displayName"] = p.display_name;
  j["fingerprint"] = p.fingerprint;
  j["signingKey"] = p.signing_key;
  j["encryptionKey"] = p.encryption_key;
  j["storage"] = p.storage;
  return j;
}

Task<Profile> load_profile(db::Handle& db) {
  auto record = co_await load_identity_record(db);
  if (!record) throw AppError::not_found("identity");
  auto user = co_await db::get_user(db, record->user_id);
  Profile p;
  p.user_id = record->user_id;
  p.device_id = record->device_id;
  p.display_name = user.display_name;
  // The fingerprint covers the signing key only, not the encryption key.
  p.fingerprint = key_fingerprint(user.ed25519_pubkey);
  p.signing_key = to_hex(user.ed25519_pubkey);
  p.encryption_key = to_hex(user.x25519_pubkey);
  p.storage = std::string(key_storage_text(record->storage));
  co_return p;
}

Task<Json> build_profile(db::Handle& db) { co_return profile_json(co_await load_profile(db)); }

Task<Json> get_profile(AppState& state) { co_return co_await build_profile(*state.db); }

Task<Json> update_profile(AppState& state, std::string display_name) {
  auto record = co_await load_identity_record(*state.db);
  if (!record) throw AppError::not_found("identity");
  // Cleaned before the first write, so a blank or overlong name throws with nothing changed.
  auto name = clean_display_name(display_name);
  co_await state.db->execute("UPDATE users SET display_name = ?, updated_at = ? WHERE user_id = ?", name, now_ms(),
                             record->user_id);
  // Read back after the update, so the reply carries the cleaned name.
  auto profile = co_await build_profile(*state.db);
  auto identity = state.vault->vault_identity();
  auto user = co_await db::get_user(*state.db, identity->user_id);
  // The last condition spares rows that already have this name, so renaming "Ann" to "Ann" touches
  // no membership.
  co_await state.db->execute(
      "UPDATE team_members SET display_name = ?, updated_at = ?\n"
      "                 WHERE user_id = ? AND is_deleted = 0 AND display_name <> ?",
      user.display_name, now_ms(), identity->user_id, user.display_name);
  // The flush comes before the wake, so that sync finds its results when it runs.
  co_await oplog::flush(*state.db, *state.vault);
  state.net.sync->wake.notify();
  co_return profile;
}

}  // namespace spindlecrest
