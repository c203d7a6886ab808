// Creating the identity and moving its key between the keychain, a protected key file and a
// plain key file: `setup_identity`, `set_master_password`, `remove_master_password`.
#pragma once

#include <optional>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "security/status.hpp"
#include "vault/identity.hpp"

namespace spindlecrest {

struct AppState;
namespace db {
class Pool;
}

// The users row and the three identity settings, in one transaction.
Task<void> create_local_user(db::Pool& db, const Identity& identity, KeyStorage storage);

// Writes `identity.key` (protected when a password is given), on the blocking pool; without
// `replace`, never over a file already there.
Task<void> store_identity_key(AppState& state, const std::optional<SecretString>& password, const Identity& identity,
                              bool replace = true);
// Stores the secret in the keychain (with read-back), on the blocking pool.
Task<void> keychain_store(AppState& state, const Identity& identity);
// Validation "Enter your current master password" when absent; else the key file's own errors.
Task<void> verify_current_password(AppState& state, const std::optional<SecretString>& current);

// The status as JSON.
Task<Json> setup_identity(AppState& state, std::optional<SecretString> password);
// Only while a key is kept: sets the key file aside under its dated name, then makes a new
// identity; the status as JSON, with "keptAs" naming where the file went.
Task<Json> start_new_identity(AppState& state);
// The Profile.
Task<Json> set_master_password(AppState& state, std::optional<SecretString> current, SecretString password);
Task<Json> remove_master_password(AppState& state, SecretString current);

}  // namespace spindlecrest
