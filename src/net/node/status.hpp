// The phase of peer networking and the status record the network dialog reads.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "net/pairing/code.hpp"
#include "state/net_state.hpp"

namespace spindlecrest::net {

std::string_view phase_text(NetPhase phase);

// Replaces phase and texts, then raises "network-changed" (every call, also without a change).
void set_net_state(NetState& state, NetPhase phase, std::optional<std::string> error,
                   std::optional<std::string> warning);

// One entry per live workspace: personal first, then by name ignoring ASCII case.
Task<Json> workspace_sync_summary(db::Handle& db);

// The 14 keys of the network status, in order; never fails.
Task<Json> network_status(NetState& state);

// How peers reach this device (the status's shareAddress); none while networking is off.
Task<std::optional<std::string>> share_address(NetState& state);

}  // namespace spindlecrest::net
