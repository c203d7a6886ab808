// What one node announces over multicast DNS, and what a received response says about nodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p2p/mdns/dns_message.hpp"
#include "p2p/types.hpp"

namespace spindlecrest::p2p::mdns {

inline constexpr std::size_t kMaxAddressesPerNode = 16;

// "_<service>._udp.local."
Name service_name(std::string_view service);
// The instance label: the node id in 52 lower-case base32 characters.
std::string instance_label(const NodeId& id);

// PTR, SRV, TXT and A/AAAA of the node; the SRV port is the first IPv4 address's port (else the
// first address's). `ttl` 0 is the goodbye.
Message announcement(const Name& service, const NodeId& id, const std::vector<UdpAddr>& addresses, std::uint32_t ttl);
Message browse_query(const Name& service);
// Whether the query asks for anything of this node's records.
bool asks_for(const Message& query, const Name& service, const NodeId& id);

struct Sighting {
  // The instance's name, so that a goodbye without TXT still finds its node.
  std::string instance;  // lower-case dotted
  std::optional<NodeId> id;
  std::vector<UdpAddr> addresses;
  std::uint32_t ttl = 0;  // 0: goodbye
};

// Node ids already found to be valid points: a node's repeated announcements are not checked
// again, the check costing far more than reading the packet. Forgets all once `capacity` is reached.
class KnownNodeIds {
 public:
  explicit KnownNodeIds(std::size_t capacity = 1024) : capacity_(capacity) {}
  // As NodeId::from_bytes.
  std::optional<NodeId> from_bytes(ByteView raw);

 private:
  std::size_t capacity_;
  std::map<NodeId::Bytes, NodeId> known_;
};

// One entry per instance of the service in a response. The id comes from TXT "id=" and the label;
// an instance whose two disagree is left out. `source` (with the SRV port) is added when known.
std::vector<Sighting> read_sightings(const Message& response, const Name& service, const std::optional<UdpAddr>& source,
                                     KnownNodeIds& known);

// One address of one of this host's interfaces, with its network mask.
struct LinkPrefix {
  unsigned interface = 0;
  boost::asio::ip::address address;
  boost::asio::ip::address mask;
};
// The prefixes of every up, non-loopback interface.
std::vector<LinkPrefix> link_prefixes();
// The interface a packet from `source` came over: the one with a prefix holding it (a link-local
// IPv6 source names its own). Nothing for a sender off every link.
std::optional<unsigned> arrival_interface(const boost::asio::ip::address& source,
                                          const std::vector<LinkPrefix>& prefixes);
// What of `addresses` a sender on `interface` may have this node dial: its own address, and
// unicast addresses on a prefix of that interface.
std::vector<UdpAddr> on_link(std::vector<UdpAddr> addresses, const boost::asio::ip::address& source, unsigned interface,
                             const std::vector<LinkPrefix>& prefixes);

}  // namespace spindlecrest::p2p::mdns
