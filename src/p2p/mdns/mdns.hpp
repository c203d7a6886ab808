// Local discovery by multicast DNS: announces this node under "_<service>._udp.local." on every
// multicast-capable interface, browses for other nodes, reports sightings and expiries, and
// serves as an address lookup so a nearby node can be dialled by its id alone.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime.hpp"
#include "p2p/types.hpp"

namespace spindlecrest::p2p::mdns {

struct Discovered {
  NodeId id;
  std::vector<UdpAddr> addrs;
  // The announcement's sender, when it came over the network.
  std::optional<boost::asio::ip::address> from;
};
struct Expired {
  NodeId id;
};
using DiscoveryEvent = std::variant<Discovered, Expired>;

// Where discovery events come from; the multicast-DNS lookup is one.
class DiscoveryEvents {
 public:
  virtual ~DiscoveryEvents() = default;
  // The next event; nothing once the source is closed. One consumer.
  virtual Task<std::optional<DiscoveryEvent>> next_event() = 0;
  // A contact proved the node answers for its id: its entry outlives those of made-up ids.
  virtual void reached(const NodeId&) {}
};

struct MdnsOptions {
  std::chrono::seconds ttl{120};
  // Announcements after the first three; by default half the TTL, at most 60 s.
  std::optional<Ms> announce_interval;
  Ms first_announce_gap{1'000};
  // How often expiries, refresh queries and address changes are looked at.
  Ms tick{250};
  std::uint16_t port = 5353;
  std::size_t max_nodes = 512;
  // Entries one sender's announcements may hold.
  std::size_t max_nodes_per_source = 32;
};

class MdnsLookup : public AddressLookup, public DiscoveryEvents {
 public:
  // `addresses` gives the node's current direct addresses (read again on every tick). Net error
  // when no interface can carry multicast or the socket cannot be bound or joined.
  static std::shared_ptr<MdnsLookup> create(asio::any_io_executor executor, NodeId own, std::string service,
                                            std::function<std::vector<UdpAddr>()> addresses, MdnsOptions options = {});
  ~MdnsLookup() override;

  Task<std::optional<DiscoveryEvent>> next_event() override;
  void reached(const NodeId& id) override;
  // The addresses cached for the node; none when it is not announced nearby.
  Task<NodeAddr> resolve(NodeId id) override;
  // Sends the goodbye and ends the event stream; idempotent.
  Task<void> close();

  class Core;

 private:
  explicit MdnsLookup(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace spindlecrest::p2p::mdns
