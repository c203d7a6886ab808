// Bringing the identity up: at start-up without input (keychain or plain key file), or through
// `unlock` with the master password; the security status behind the "status lock"; the unlock
// core `open_vault`.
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
class Handle;
class Pool;
}  // namespace db
class Vault;

IdentityStatus security_status(AppState& state);
IdentityStatus set_security_status(AppState& state, IdentityStatus status);

// None when the ids are missing; Crypto "unknown key storage" when the storage is missing or unknown.
Task<std::optional<IdentityRecord>> load_identity_record(db::Handle& db);

// Checks the users row, installs the identity, keys the personal workspaces, opens every key
// addressed to the user, seeds the clock, re-seals legacy secrets and flushes the outbox.
Task<void> open_vault(AppState& state, const Identity& identity);

// A new identity in the keychain: Unlocked, or NeedsSetup when the keychain does not keep it.
Task<IdentityStatus> make_first_identity(AppState& state);

// Run once by the setup step; records and returns the status; never fails. A library without an
// identity takes up the one its key file names, or keeps a key found without an owner (KeyKept).
Task<IdentityStatus> unlock_at_startup(AppState& state);

// The `unlock` command: the status as JSON.
Task<Json> unlock(AppState& state, SecretString password);

// Starts peer networking for an unlocked identity when it is off; returns when the start ended.
Task<void> start_networking_if_off(AppState& state, const IdentityStatus& status);

}  // namespace spindlecrest
