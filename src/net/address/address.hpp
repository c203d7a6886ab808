// Shared peer addresses: a node id, "@", and the device's addresses joined by commas.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/node_id.hpp"

namespace spindlecrest::net {

inline constexpr std::size_t kMaxPeerAddresses = 16;

struct PeerAddress {
  p2p::NodeId node_id;
  // Normalised, without duplicates, at most 16: relay URLs, "ip:port", "[ip6]:port", "host:port".
  std::vector<std::string> addresses;
};

// 64 lower-case hex digits, or any other length as unpadded base32 (either case); a valid point.
std::optional<p2p::NodeId> parse_node_id_text(std::string_view text);

// Validation errors name the first piece that does not read.
PeerAddress parse_peer_address(std::string_view text);

}  // namespace spindlecrest::net
