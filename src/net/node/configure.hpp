// Changing the network settings from the network dialog: checked, saved, then a fresh start.
#pragma once

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "net/node/node_config.hpp"
#include "state/net_state.hpp"

namespace spindlecrest::net {

// Trims the relay URL, checks a custom one, stores the settings, restarts networking and returns
// the status after the restart. A check or a store that fails changes nothing.
Task<Json> configure_networking(NetState& state, NetSettings settings);

}  // namespace spindlecrest::net
