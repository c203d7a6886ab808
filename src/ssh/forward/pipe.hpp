// What local and remote forwards share: resolving a host and port, and copying a TCP stream and
// a channel both ways.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace spindlecrest::ssh {

class ChannelStream;

using Tcp = asio::ip::tcp;

// An IP literal gives its one address; a name is resolved on the blocking pool. Throws AppError Io
// with the resolver's text, or "could not resolve to any address".
Task<std::vector<Tcp::endpoint>> resolve_host(std::string host, std::uint16_t port);

// Connects to the first address of host:port that answers; AppError Io with the last one's text.
Task<Tcp::socket> connect_host(std::string host, std::uint16_t port);

// The system's text of a socket error, without asio's decoration.
std::string socket_error_text(const boost::system::error_code& ec);

// Copies both ways on the session's owner thread (the socket passes to it); an end of data shuts
// the other side's sending half. Returns once both directions have ended or either failed; then
// both ends are closed. Never throws.
Task<void> copy_both_ways(Tcp::socket& socket, std::shared_ptr<ChannelStream> channel);

}  // namespace spindlecrest::ssh
