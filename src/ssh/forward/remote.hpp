// Remote forwards: the server listens, and each connection it accepts comes back as a
// forwarded-tcpip channel that this computer connects to the destination.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "forwards/forwards.hpp"
#include "ssh/forward/forward_list.hpp"

namespace spindlecrest::ssh {

class Client;
class ChannelStream;

// Asks the server to listen on bindHost ("localhost" when empty) and bindPort; AppError Ssh
// "The server refused to listen on {}:{} ({}); it may be in use or not allowed".
Task<RemoteListen> request_remote_listen(Client& client, const PortForward& forward);
// Asks the server to stop; every failure is ignored.
Task<void> cancel_remote_listen(Client& client, RemoteListen listen);

struct RemoteTarget {
  std::string id;
  std::string dest_host;
  std::uint16_t dest_port = 0;
};
// The first entry holding a remote listen on `port`.
std::optional<RemoteTarget> find_remote_forward(Session& session, std::uint32_t port);

// Hands the client's incoming forwarded-tcpip channels to the session's remote forwards.
void install_forwarded_handler(Client& client, std::weak_ptr<Session> session);

}  // namespace spindlecrest::ssh
