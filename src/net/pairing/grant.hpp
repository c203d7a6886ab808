// The pairing grant: the identity and the Personal workspace's keys and team operations, sealed
// under a key only the two ends of one handshake derive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "net/pairing/keys.hpp"
#include "oplog/op.hpp"

namespace spindlecrest {
class Vault;
namespace db {
class Pool;
}
}  // namespace spindlecrest

namespace spindlecrest::net {

inline constexpr std::string_view kGrantAad = "spindlecrest/pair-grant/v1";
inline constexpr std::string_view kUnreadableGrant = "The other device sent an unreadable pairing grant";

struct GrantedKey {
  std::string team_id;
  std::int64_t key_version = 0;
  std::string wrapped_key;  // hex
  std::string created_by;
  std::int64_t created_at = 0;
};

struct Grant {
  std::string user_id;
  std::string display_name;
  SecretString secret;  // 128 hex digits
  std::string signing_key;
  std::string encryption_key;
  std::string personal_team_id;
  std::vector<GrantedKey> team_keys;
  std::vector<oplog::WireOp> team_ops;
};

// The compact JSON of this device's grant, in a wiping buffer.
Task<SecretString> build_grant(db::Pool& pool, Vault& vault);
// Hex of ChaCha20-Poly1305 under the grant key; Crypto "could not encrypt the pairing grant".
std::string seal_grant(const PairingKeys& keys, SecretString grant_json);
// Net "The other device sent an unreadable pairing grant" for any fault, whatever the cause.
Grant open_grant(const PairingKeys& keys, std::string_view sealed);
// The opened text: every member of a grant once with its type, others skipped; the same error.
Grant read_grant_json(std::string_view text);

}  // namespace spindlecrest::net
