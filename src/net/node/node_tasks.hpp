// The background tasks a starting node spawns beside its router, all into the node's task set.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/task_set.hpp"
#include "net/node/node_config.hpp"
#include "net/protocol/protocol.hpp"
#include "p2p/p2p.hpp"
#include "state/net_state.hpp"

namespace spindlecrest::net {

// What a start has built by the time it spawns the node's tasks.
struct NodeStart {
  NetState& state;
  const NetSettings& settings;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<SyncProtocol> handler;
  TaskSet& tasks;
  // The start's warning; a later one replaces an earlier one.
  std::optional<std::string>& warning;
};

// Spawns the sync loop into the task set. Called only when the state's spawn_sync_loop is set.
void start_sync_loop(NodeStart& start);

// Local discovery, when the settings ask for it and the node is not loopback-only: a lookup that
// cannot be created leaves the LAN warning; one the endpoint refuses fails the start (Net).
void start_lan_discovery(NodeStart& start);

}  // namespace spindlecrest::net
