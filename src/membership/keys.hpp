// Workspace keys: one wrapped copy of every key version per member (rows of team_keys), loading
// this device's copies into the vault, rotation, and the maintenance that runs after membership
// changes (rotate when the current key reached someone who left; wrap what members lack).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "crypto/crypto.hpp"
#include "db/pool.hpp"

namespace spindlecrest {
class Vault;
struct AppState;
}  // namespace spindlecrest

namespace spindlecrest::membership {

// A stored key_version as a version: 1 to 2^32 - 1, else none.
std::optional<std::uint32_t> key_version_of(std::int64_t stored);

// 32 random bits.
std::uint32_t random_key_version();
// A version from `draw` (random unless given), drawn again while it is 0 or one of `used`.
std::uint32_t new_key_version(const std::vector<std::int64_t>& used,
                              const std::function<std::uint32_t()>& draw = random_key_version);

// Wraps `key` for the recipient and inserts its team_keys row; an existing copy of that version
// for that recipient stays. Crypto "a member's encryption key is malformed" unless the key is 32
// bytes. Runs on the caller's handle (usually an open transaction); does not flush.
Task<void> wrap_key_for_member(db::Handle& db, std::string team_id, std::uint32_t key_version,
                               std::string recipient_user_id, db::Blob recipient_x25519, const WorkspaceKey& key,
                               std::string created_by, std::int64_t now);

// Every version of the workspace's key wrapped for this device's user, unwrapped; the first copy
// that does not open fails the call.
Task<std::vector<std::pair<std::uint32_t, WorkspaceKey>>> member_key_wraps(db::Handle& db, Vault& vault,
                                                                           std::string team_id);

// Opens every copy addressed to this device's user that the vault lacks (a copy that does not
// open is logged and skipped) and records every live workspace's current version.
Task<void> load_team_keys(db::Handle& db, Vault& vault);

// A new current key wrapped for every live member, in one transaction; the vault then holds it as
// current. Validation for a workspace without a founder tag (its key would have no stored copy).
// Does not flush.
Task<void> rotate_workspace_key(db::Pool& pool, Vault& vault, std::string team_id);

// Loads keys, then on an admin's device, per shared workspace in id order: rotates when the
// current key reached someone who is not a live member, and wraps every held version a live
// member lacks; then flushes the outbox.
Task<void> maintain_team(db::Pool& pool, Vault& vault, std::set<std::string> team_ids);

// Flushes, then maintains the one workspace.
Task<void> maintain_team_keys(AppState& state, std::string team_id);

}  // namespace spindlecrest::membership
