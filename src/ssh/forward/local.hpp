// Local and dynamic forwards: a listener on this computer whose connections go through
// direct-tcpip channels, to a fixed destination or to the one a SOCKS5 client names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "forwards/forwards.hpp"
#include "ssh/forward/pipe.hpp"

namespace spindlecrest {
struct Session;
}

namespace spindlecrest::ssh {

class Client;
struct ListenerState;

// The handle of a running listener. Dropping it aborts the listener; abort_and_wait returns once
// it and every connection it owns have ended, their sockets and channels closed (a local
// forward's channel still opening is closed when it opens). A local forward's connections are
// served on the client's owner thread, a dynamic one's on the runtime.
class ForwardListener {
 public:
  explicit ForwardListener(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
  ~ForwardListener();
  ForwardListener(const ForwardListener&) = delete;
  ForwardListener& operator=(const ForwardListener&) = delete;

  void abort();
  Task<void> abort_and_wait();
  // The bound address.
  Tcp::endpoint local_endpoint() const;

 private:
  std::shared_ptr<ListenerState> state_;
};

// "", "localhost" -> 127.0.0.1, "*" -> 0.0.0.0; anything else unchanged.
std::string listening_host(const std::string& bind_host);

// Binds and starts the listener task; AppError Ssh "Could not listen on {}:{}: {}".
Task<std::shared_ptr<ForwardListener>> listen_forward(std::weak_ptr<Session> session, std::string id,
                                                      PortForward forward, std::shared_ptr<Client> client);

// A direct-tcpip channel to host:port from the peer; AppError Ssh
// "The server could not connect to {}:{} ({})".
Task<std::shared_ptr<ChannelStream>> open_direct_tcpip(Client& client, const std::string& host, std::uint16_t port,
                                                       const Tcp::endpoint& peer);

}  // namespace spindlecrest::ssh
