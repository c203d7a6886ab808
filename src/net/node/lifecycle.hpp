// Starting and stopping the node, reaching it, and reporting its address changes.
#pragma once

#include <functional>
#include <memory>

#include "net/node/running_node.hpp"
#include "state/net_state.hpp"

namespace spindlecrest::net {

struct NodeHandles {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<SyncProtocol> handler;
};

// The running node's endpoint and handler, or Net "Peer networking is off". The caller holds the
// network state's lock and releases it right after.
NodeHandles running_node(const NetState& state);

// Raises "network-changed" for every change of the endpoint's addresses or relay state; ends
// when the endpoint closes.
Task<void> watch_endpoint(std::shared_ptr<p2p::Endpoint> endpoint, std::function<void(bool)> notify);

// A restart: takes any running node down, then starts one when the settings and the vault allow
// it. The outcome is the phase it leaves. Ends with a prune of stale peers once it got to start.
// The state's pool and vault are set.
Task<void> start_networking(NetState& state);

// Shuts the running node down (if any), clears the nearby set, phase off.
Task<void> stop_networking(NetState& state);

}  // namespace spindlecrest::net
