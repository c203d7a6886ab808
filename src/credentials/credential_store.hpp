// The credentials table: reading, listing, the workspace check, opening the stored secret, and
// the writes of the editor and of sessions. Reads never open the vault; only the operations that
// take a Vault touch it. None of these runs the after-change step: callers do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "credentials/credential.hpp"

namespace spindlecrest {

namespace db {
class Handle;
class Pool;
}  // namespace db

// One live credential by id, in any workspace. NotFound "credential".
Task<Credential> get_credential(db::Handle& db, std::string id);

// Live credentials of one workspace, or of every workspace when none is given, by name (NOCASE).
Task<std::vector<Credential>> list_credentials(db::Handle& db, std::optional<std::string> team_id);

// Validation "Credential not found in this workspace" unless a live credential with that id
// belongs to the workspace.
Task<void> require_credential_in_workspace(db::Handle& db, std::string credential_id, std::string team_id);

// The opened secret (empty when none is stored). NotFound "credential"; the vault's errors pass
// unchanged; a stored secret that does not parse is a Json error.
Task<CredentialSecret> load_credential_secret(db::Handle& db, const Vault& vault, std::string id);

// Creates a credential in `input.team_id` (or the Personal workspace) after the write guard.
Task<Credential> insert_credential(db::Handle& db, const Vault& vault, const CredentialInput& input);

// Stores a password or passphrase typed during authentication: the passphrase of a key
// credential ("" removes it), the password of a password credential. Validation "Agent
// credentials don't store secrets" for an agent credential.
Task<void> replace_credential_secret(db::Handle& db, const Vault& vault, std::string id, SecretString typed);

// The editor's change of a credential; it never moves to another workspace, and nothing of the
// old secret survives a change of kind.
Task<Credential> update_credential(db::Handle& db, const Vault& vault, std::string id, const CredentialInput& input);

// Soft-deletes the credential and clears its secrets, detaching its live connections, in one
// transaction.
Task<void> delete_credential(db::Pool& pool, std::string id);

}  // namespace spindlecrest
