// Contacting peer devices: one contact (hello, welcome, remember), and the task that follows
// devices announced on the local network.
#pragma once

#include <memory>
#include <string>

#include "net/connect/connect.hpp"
#include "p2p/p2p.hpp"

namespace spindlecrest::net {

// Connects, remembers the introduced certificate and wakes sync for the user's own or a known
// teammate's device. A failure is logged and written to the peer's `last_error`, then thrown
// (or the Db error of that write).
Task<void> reach_peer(p2p::Endpoint& endpoint, const SyncProtocol& handler, std::string node_id,
                      NetTimings timings = {});

}  // namespace spindlecrest::net
