// A peer-to-peer endpoint: one node id, UDP sockets (and packet paths), connections dialled by
// node id and accepted by application protocol. Callable from any executor; the endpoint's own
// state lives on one strand, by default on a thread kept for endpoints (its own while at most
// eight endpoints live). Many endpoints may live in one process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "p2p/connection.hpp"
#include "p2p/types.hpp"

namespace spindlecrest::p2p {

class EndpointCore;

class Endpoint {
 public:
  // Binds every address of the config (a taken port fails); Net error with the reason. The
  // endpoint's packets, timers and stream state live on an endpoint thread, or with `executor`
  // on a strand of that.
  static std::shared_ptr<Endpoint> bind(EndpointConfig config);
  static std::shared_ptr<Endpoint> bind(asio::any_io_executor executor, EndpointConfig config);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  NodeId node_id() const;
  const std::vector<std::string>& alpns() const;
  RelayMode relay_mode() const;
  const std::vector<std::string>& relays() const;

  // The direct addresses (bound ones; for a wildcard socket the host's up, non-loopback
  // addresses of its family) and the home relay. Addresses of packet paths are never listed.
  AddressRecord address_record() const;
  std::vector<UdpAddr> bound_sockets() const;
  bool relay_connected() const;
  // Set by the relay layer; a change wakes next_change.
  void set_relay_state(bool connected, std::optional<std::string> home_relay);
  // Waits until the address record or the relay state changed since the last call (several
  // changes count as one); false once the endpoint is closed.
  Task<bool> next_change();

  // Consulted when a dial has no direct address or all of them failed. Fails once closed.
  void add_address_lookup(std::shared_ptr<AddressLookup> lookup);
  void add_path(std::shared_ptr<PacketPath> path);
  void remove_path(const std::shared_ptr<PacketPath>& path);

  // Dials the node: given addresses, then the lookups. First confirmed attempt wins.
  Task<Connection> connect(NodeAddr addr, std::string alpn);
  // The next accepted connection (any of the endpoint's protocols).
  Task<Connection> accept();
  // Closes every connection with code 0 and the sockets; waits briefly for the closes to go out.
  Task<void> close();
  bool closed() const;
  // Connections not yet ended (accepted and dialled).
  std::size_t connection_count() const;
  // Datagram bytes handed to sockets and packet paths since the bind.
  std::uint64_t bytes_sent() const;

 private:
  explicit Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  static std::shared_ptr<Endpoint> start(std::shared_ptr<EndpointCore> core);
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace spindlecrest::p2p
