// Taking on the identity a pairing grant carries: checks first, the new key beside the old one,
// the switch of the database in one transaction, then the new key in place and the vault opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "net/pairing/grant.hpp"

namespace spindlecrest {

struct AppState;
namespace db {
class Pool;
}

struct PairResult {
  std::string display_name;
  std::int64_t connections = 0;
  std::int64_t credentials = 0;
  std::uint64_t secrets_lost = 0;
};

// {displayName, connections, credentials, secretsLost}
Json pair_result_json(const PairResult& result);

// Validation "This device belongs to a team workspace, so it can't be paired" while the device
// holds a team workspace (one it left or was removed from too, until it is forgotten here): its
// teammates know it by the identity pairing would replace.
Task<void> require_pairable(db::Pool& pool);

// `source_node` is the paired device's node id, recorded on the grant's operations; an empty
// `password` counts as none.
Task<PairResult> apply_grant(AppState& state, const net::Grant& grant, std::string source_node, bool keep_data,
                             std::optional<SecretString> password);

}  // namespace spindlecrest
