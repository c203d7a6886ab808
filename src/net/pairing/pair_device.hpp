// The new device's side of pairing: prove the code to the device showing it, receive its
// identity, and come back online as one of that user's devices.
#pragma once

#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "security/pairing_grant.hpp"

namespace spindlecrest {
struct AppState;
}

namespace spindlecrest::net {

Task<PairResult> pair_device(AppState& state, std::string node_id, std::string code, bool keep_data,
                             std::optional<SecretString> password);

}  // namespace spindlecrest::net
