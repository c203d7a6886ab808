// A new identity as this device's user, with the vault unlocked and holding the Personal
// workspace's key, so that writes can be sealed and signed.
#pragma once

#include <string>

#include "core/runtime.hpp"
#include "core/ulid.hpp"
#include "db/pool.hpp"
#include "vault/identity.hpp"
#include "vault/vault.hpp"

namespace sc_test {

// The Personal workspace's id.
inline std::string unlock_as_new_user(spindlecrest::db::Pool& db, spindlecrest::Vault& vault) {
  using namespace spindlecrest;
  const auto me = generate_identity(new_ulid_string(), new_ulid_string());
  block_on(
      db.execute("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, "
                 "updated_at) VALUES (?, 'Me', ?, ?, 1, 1)",
                 me.user_id, db::Blob(me.signing_key.bytes.begin(), me.signing_key.bytes.end()),
                 db::Blob(me.encryption_key.bytes.begin(), me.encryption_key.bytes.end())));
  block_on(db.execute("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", me.user_id));
  vault.unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret()));
  auto personal = *block_on(db.scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1"));
  WorkspaceKey key;
  key.key.bytes.fill(9);
  vault.add_workspace_key(personal, 1, key);
  return personal;
}

}  // namespace sc_test
