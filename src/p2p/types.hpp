// What an endpoint is built from and what it says about itself.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "p2p/node_id.hpp"

namespace spindlecrest::p2p {

using UdpAddr = boost::asio::ip::udp::endpoint;
using Ms = std::chrono::milliseconds;

// How to reach a node: its id, direct UDP addresses and relay URLs (carried, not dialled here).
struct NodeAddr {
  NodeId node_id;
  std::vector<UdpAddr> direct_addresses;
  std::vector<std::string> relay_urls;
};

// What this endpoint can be reached at.
struct AddressRecord {
  std::vector<UdpAddr> direct_addresses;
  std::optional<std::string> home_relay;
  bool operator==(const AddressRecord&) const = default;
};

enum class RelayMode { Off, Public, Custom };

struct P2pTimings {
  Ms handshake{10'000};
  Ms idle{60'000};
  Ms keep_alive{15'000};
  // Gap between dial attempts to the addresses of one node.
  Ms attempt_gap{100};
  // How often the interface addresses of a wildcard socket are re-read.
  Ms address_poll{2'000};
  // Relay attempts of a dial start this long after the direct ones (at once without any).
  Ms relay_delay{300};
  Ms relay_reconnect_min{1'000};
  Ms relay_reconnect_max{30'000};
  Ms relay_republish{300'000};
  Ms relay_lookup_cache{30'000};
  // How long a Retry token is good for.
  Ms retry_token{10'000};
};

// What the application made of an accepted connection. A full endpoint makes room for a newcomer
// whose address is proven by closing a connection of the source (IPv6 by /64) holding the most
// that are not trusted, between sources holding as many of the network (IPv4 by /24, IPv6 by
// /48) holding the most: its oldest newcomer, else its oldest stranger; trusted connections, and
// kept ones (an exchange running, `Connection::keep_for`), are never closed for it, and with
// nothing else to close the newcomer is refused. One holder (a user) holds at most `trusted_per_holder` trusted
// connections, and all of them at most `trusted_slots`: the rest stand as strangers, except the
// endpoint's own user's, which takes the place of the oldest trusted connection of the holder
// holding the most.
enum class Standing {
  // Not introduced yet: counted against its address's cap.
  Newcomer,
  // Introduced, but nobody the application serves as its own.
  Stranger,
  Trusted,
};

struct P2pLimits {
  std::size_t connections = 128;
  std::size_t connections_per_node = 8;
  std::size_t trusted_per_holder = 16;
  // The slots past these are kept for newcomers and strangers, so that a device of the
  // endpoint's own user always comes in.
  std::size_t trusted_slots = 112;
  // Connections kept out of that choice while their exchange runs, in all, per source (IPv6 by
  // /64; a relayed node by its own address) and from relayed sources together (relayed nodes are
  // cheap to make, so these leave the rest to direct ones). Fewer than the slots trusted ones
  // leave, so that a full endpoint always has a stranger or newcomer to close for the user's own
  // device. With these reached, a keep held past its hold (`Connection::keep_for`) gives way to
  // a newer one: the oldest, of the source when the source holds its share, relayed when relayed
  // sources hold theirs.
  std::size_t kept_slots = 8;
  std::size_t kept_per_source = 2;
  std::size_t kept_relayed = 4;
  // From this many accepted connections on, slots run short: a client's first packet is answered
  // with a Retry and only its second, carrying the token, takes a slot (a spoofed source address
  // holds nothing), and one source (an IPv6 one by its /64) holds at most
  // `newcomers_per_address` connections not introduced yet (handshaking included).
  std::size_t validate_from = 64;
  std::size_t newcomers_per_address = 8;
  // Streams the peer may have open at once.
  std::uint64_t peer_streams = 8;
  std::size_t dial_attempts = 8;
  // Receive windows before the application reads; they grow as it does.
  std::uint64_t stream_window = 256 * 1024;
  std::uint64_t connection_window = 1024 * 1024;
};

// Looks a node's addresses up by id (mDNS, a public record service). Empty addresses when unknown.
class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  virtual Task<NodeAddr> resolve(NodeId id) = 0;
};

// A carrier of datagrams other than the endpoint's UDP sockets (a relay, an in-memory pipe).
// The path owns a set of addresses: datagrams the endpoint sends to one of them go to the path,
// and datagrams the path receives are handed in as coming from one of them.
class PacketPath {
 public:
  using Receiver = std::function<void(const UdpAddr& from, std::vector<std::uint8_t> datagram)>;
  using Unreachable = std::function<void(const UdpAddr& address, const std::string& why)>;

  virtual ~PacketPath() = default;
  virtual bool owns(const UdpAddr& address) const = 0;
  // The address this end is known by on the path (the local side of a connection over it).
  virtual UdpAddr local_address() const = 0;
  // Never blocks; a datagram that cannot be carried is dropped.
  virtual void send(const UdpAddr& to, std::vector<std::uint8_t> datagram) = 0;
  // Called once by the endpoint; `receiver` may be called from any thread, and not after
  // `detach` returned.
  virtual void attach(Receiver receiver) = 0;
  virtual void detach() = 0;
  // Set once by the endpoint before `attach`: a path that learns that nobody is behind one of
  // its addresses says so, and dials to it end at once.
  virtual void on_unreachable(Unreachable) {}
};

// Test-only certificate variants, to check what a peer refuses.
enum class TestCert { Normal, None, Ecdsa, TwoCerts, Forged };

struct EndpointConfig {
  SecretKey secret_key = SecretKey::generate();
  std::vector<std::string> alpns;
  RelayMode relay_mode = RelayMode::Off;
  // Relay URLs: Custom the one, Public the build's list (the first that authenticates is home).
  std::vector<std::string> relays;
  // Certificates trusted for https relays instead of the system's (empty: the system's).
  std::string relay_trust_file;
  std::vector<UdpAddr> bind_addrs;
  // A host without IPv6 skips an IPv6 bind address instead of failing; an IPv6 address with
  // port 0 takes the port of the first IPv4 socket when that is free there.
  bool optional_v6 = false;
  P2pTimings timings;
  P2pLimits limits;
  TestCert test_cert = TestCert::Normal;
  // With TestCert::Forged: the key the certificate names (it is signed by `secret_key`).
  std::optional<NodeId> forged_for;
};

}  // namespace spindlecrest::p2p
