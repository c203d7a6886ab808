/*
 * Fills the database and the vault for one generated user. The user's row and the identity.user_id
 * setting are written first, then the vault is unlocked, and the workspace key goes in last.
 */
#include "support/local_user.hpp"

#include "core/runtime.hpp"
#include "core/ulid.hpp"
#include "crypto/crypto.hpp"

namespace sc_test {

using namespace spindlecrest;

LocalUser unlock_as_new_user(db::Pool& db, Vault& vault) {
  LocalUser user{generate_identity(new_ulid_string(), new_ulid_string()), {}};
  const auto& me = user.me;
  block_on(
      db.execute("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, "
                 "updated_at) VALUES (?, 'Me', ?, ?, 1, 1)",
                 me.user_id, db::Blob(me.signing_key.bytes.begin(), me.signing_key.bytes.end()),
                 db::Blob(me.encryption_key.bytes.begin(), me.encryption_key.bytes.end())));
  block_on(db.execute("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", me.user_id));
  // The vault gets an identity rebuilt from the secret, so user.me stays with the caller.
  vault.unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret()));
  // The database must already hold a Personal workspace, as the result is dereferenced directly.
  user.personal = *block_on(db.scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1"));
  vault.add_workspace_key(user.personal, 1, random_key<WorkspaceKey>());
  vault.set_current_key_version(user.personal, 1);
  return user;
}

}  // namespace sc_test
