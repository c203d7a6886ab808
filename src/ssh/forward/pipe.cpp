/*
 * Resolves a destination, connects to it and joins the socket to a channel. connect_host tries the
 * addresses from resolve_host in order. copy_both_ways then hands a duplicate of the socket's
 * descriptor to the channel, whose pump does the copying. Failures before the copy surface as
 * AppError; an AppError during it just ends it.
 */
#include "ssh/forward/pipe.hpp"

#include <netdb.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "core/app_error.hpp"
#include "ssh/client.hpp"
#include "ssh/forward/forward_list.hpp"

namespace spindlecrest::ssh {

namespace {

Task<void> close_channel(std::shared_ptr<ChannelStream> channel) {
  try {
    co_await channel->close();
  } catch (const AppError&) {
  }
}

// The socket's descriptor for the owner (the socket itself is closed); AppError Io when there is
// none to be had.
int hand_over(Tcp::socket& socket) {
  // The duplicate refers to the same open connection, so closing the asio socket below releases
  // asio's hold without ending the TCP stream. When dup fails the socket is still open and stays
  // the caller's to close.
  int fd = ::dup(socket.native_handle());
  if (fd < 0) throw AppError::io(std::strerror(errno));
  boost::system::error_code ec;
  socket.close(ec);
  return fd;
}

}  // namespace

std::string socket_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return std::strerror(ec.value());
  return ec.message();
}

Task<std::vector<Tcp::endpoint>> resolve_host(std::string host, std::uint16_t port) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<Tcp::endpoint>{{literal, port}};
  // Named first: g++ 12 destroys a capturing lambda temporary twice inside a co_await expression.
  auto lookup = [host, port]() -> std::pair<std::string, std::vector<Tcp::endpoint>> {
    addrinfo hints{};
    // Without a socket type, getaddrinfo lists the same address once per type, and each would be
    // tried again.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    // The first half of the pair is the error text; empty means success. EAI_SYSTEM says only that
    // errno holds the reason.
    if (rc != 0) return {rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc), {}};
    std::vector<Tcp::endpoint> out;
    for (auto* a = list; a != nullptr; a = a->ai_next) {
      Tcp::endpoint e;
      // An address larger than the endpoint's storage is skipped, since the memcpy below would
      // overrun it.
      if (a->ai_addrlen > e.capacity()) continue;
      std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
      e.resize(a->ai_addrlen);
      out.push_back(e);
    }
    ::freeaddrinfo(list);
    return {{}, out};
  };
  auto found = co_await run_blocking(std::move(lookup));
  if (!found.first.empty()) throw AppError::io(found.first);
  if (found.second.empty()) throw AppError::io("could not resolve to any address");
  co_return found.second;
}

Task<Tcp::socket> connect_host(std::string host, std::uint16_t port) {
  auto endpoints = co_await resolve_host(host, port);
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& e : endpoints) {
    // A fresh socket for each attempt, as the next address may be of another family, IPv6 after
    // IPv4 for example.
    Tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(e, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return socket;
    last = ec;
  }
  // resolve_host never returns an empty list, so at least one attempt has set `last`. If the first
  // address refuses and the second times out, the timeout is what gets reported.
  throw AppError::io(socket_error_text(last));
}

Task<void> copy_both_ways(Tcp::socket& socket, std::shared_ptr<ChannelStream> channel) {
  try {
    co_await channel->pump_socket(hand_over(socket));
  } catch (const AppError&) {
  }
  // Already closed if the hand-over worked; this matters when dup failed. The error_code overload
  // keeps a second close from throwing.
  boost::system::error_code ec;
  socket.close(ec);
  co_await close_channel(channel);
}

}  // namespace spindlecrest::ssh
