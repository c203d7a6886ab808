// A new identity as this device's user, with the vault unlocked and holding the Personal
// workspace's key, so that writes can be sealed and signed.
#pragma once

#include <string>

#include "db/pool.hpp"
#include "vault/identity.hpp"
#include "vault/vault.hpp"

namespace sc_test {

struct LocalUser {
  spindlecrest::Identity me;
  std::string personal;  // the Personal workspace's id
};

// Writes the user's row and the identity.user_id setting, unlocks `vault` with the identity and
// gives it a first key (version 1) of the Personal workspace.
LocalUser unlock_as_new_user(spindlecrest::db::Pool& db, spindlecrest::Vault& vault);

}  // namespace sc_test
