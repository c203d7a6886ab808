// A running peer node: the router with its endpoint, and the shared sync protocol handler.
#pragma once

#include <memory>

#include "net/protocol/protocol.hpp"
#include "p2p/p2p.hpp"

namespace spindlecrest::net {

struct RunningNode {
  std::shared_ptr<p2p::Router> router;
  std::shared_ptr<SyncProtocol> handler;
};

}  // namespace spindlecrest::net
