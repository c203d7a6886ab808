// Opening an introduced connection to a peer device: addresses from the address book, a dial by
// node id, "hello" with this device's certificate and a checked "welcome".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/cert/cert.hpp"
#include "p2p/p2p.hpp"
#include "state/net_state.hpp"

namespace spindlecrest::net {

struct ConnectedPeer {
  p2p::Connection connection;
  VerifiedCert cert;
  std::string app_version;
  std::vector<std::string> shared_teams;
};

// The addresses handed to the endpoint: an ordered set of socket addresses and relay URLs.
struct TransportAddrs {
  std::vector<p2p::UdpAddr> direct;
  std::vector<std::string> relays;
  bool operator==(const TransportAddrs&) const = default;
};

// The strings of a JSON array of strings; empty for anything else.
std::vector<std::string> parse_address_list(std::string_view json_text);
// The text of a socket address a peer may be dialled back at ("a.b.c.d:port", "[v6]:port"); none
// for a port 0 or an unspecified, multicast or broadcast address.
std::optional<std::string> dialable_address(const p2p::UdpAddr& address);
// Relay URLs, IP socket addresses and host names with a port (through the OS resolver on the
// blocking pool); what does not read or resolve is skipped.
Task<TransportAddrs> resolve_addresses(std::vector<std::string> texts);

Task<ConnectedPeer> connect_peer(p2p::Endpoint& endpoint, const SyncProtocol& protocol, std::string node_id,
                                 NetTimings timings = {});

// Connections an exchange may take in all when the device refuses them, and the pause before the
// second (longer before each next).
inline constexpr int kRefusedTries = 4;
inline constexpr std::chrono::milliseconds kRefusedPause{250};

// Runs `exchange` over an introduced connection to the node and closes it. While the device
// refuses (or closes) the connection before the exchange is done, as a full device does to
// strangers' for a newcomer, the exchange runs again on a new one, up to `kRefusedTries` in all.
// The exchange must be one the device may be asked again: it is run from its start each time.
Task<void> exchange_with(p2p::Endpoint& endpoint, const SyncProtocol& protocol, const std::string& node_id,
                         const std::function<Task<void>(ConnectedPeer&)>& exchange);

}  // namespace spindlecrest::net
