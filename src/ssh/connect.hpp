// Bringing up a session's hops: the first over TCP under one deadline, every later one through a
// tunnel of the hop before; each with its host-key check and authentication.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "ssh/client.hpp"
#include "ssh/hop.hpp"
#include "ssh/session.hpp"

namespace spindlecrest {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
// Resolves a host name; throws AppError with the resolver's text.
using Resolver = std::function<Task<Endpoints>(std::string host, std::uint16_t port)>;

// The system resolver, on the blocking pool (ssh::resolve_host): its own text for a name that does
// not resolve ("Name or service not known").
Task<Endpoints> system_resolve(std::string host, std::uint16_t port);

// A connected TCP socket with no-delay on (its descriptor, for the caller to own). Resolution and
// every attempt share the deadline. Ssh "Timed out connecting to {label}" or "Could not connect to
// {label}: {the last address's error, or "could not resolve to any address"}".
Task<int> tcp_connect(std::string host, std::uint16_t port, std::string label, std::chrono::milliseconds deadline,
                      Resolver resolve = system_resolve);

// One authenticated client per hop, in hop order; the first failure ends the step (the clients
// opened so far close as they are dropped).
Task<std::vector<std::shared_ptr<ssh::Client>>> connect_and_authenticate(std::shared_ptr<Session> session,
                                                                         const std::vector<Hop>& hops,
                                                                         const SessionSettings& settings);

}  // namespace spindlecrest
