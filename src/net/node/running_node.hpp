// A running peer node: the router with its endpoint, the shared sync protocol handler and the
// node's background tasks.
#pragma once

#include <memory>

#include "core/task_set.hpp"
#include "net/protocol/protocol.hpp"
#include "p2p/p2p.hpp"

namespace spindlecrest::net {

struct RunningNode {
  std::shared_ptr<p2p::Router> router;
  std::shared_ptr<SyncProtocol> handler;
  // The sync loop, local discovery and the endpoint watcher; they live no longer than the node.
  std::shared_ptr<TaskSet> tasks;
};

}  // namespace spindlecrest::net
