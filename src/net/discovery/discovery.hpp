// Contacting peer devices: one contact (hello, welcome, remember), and the task that follows
// devices announced on the local network.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "core/locks.hpp"
#include "net/connect/connect.hpp"
#include "p2p/mdns/mdns.hpp"
#include "p2p/p2p.hpp"

namespace spindlecrest::net {

// Connects, remembers the introduced certificate and wakes sync for the user's own or a known
// teammate's device. A failure of the contact (of any kind) is logged and written to the peer's
// `last_error`; only a failure of that write is thrown. True when the device answered.
Task<bool> reach_peer(p2p::Endpoint& endpoint, const SyncProtocol& handler, std::string node_id,
                      NetTimings timings = {});

struct DiscoveryOptions {
  // Contacts running at once; later ones wait their turn.
  std::size_t max_contacts = 8;
  NetTimings timings;
};

// Follows sightings and expiries: the nearby set, `discovered_at` of a device that has a row,
// "network-changed", and one contact for a device newly nearby that was not reached in the last
// 10 minutes (a few at a time for one sender's announcements). A sighting writes no row: the
// contact does, once the device proved its id. Ends with the event stream; contacts still running
// are abandoned then.
Task<void> run_lan_discovery(std::shared_ptr<p2p::mdns::DiscoveryEvents> events,
                             std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<SyncProtocol> handler,
                             Guarded<std::set<std::string>>& nearby, DiscoveryOptions options = {});

}  // namespace spindlecrest::net
