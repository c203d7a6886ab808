#include "ssh/forward/pipe.hpp"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "core/app_error.hpp"
#include "ssh/client.hpp"
#include "ssh/forward/forward_list.hpp"

namespace spindlecrest::ssh {

namespace {

constexpr std::size_t kCopyBuffer = 8 * 1024;

// Channel to socket; an end of the channel's data shuts the socket's sending half.
Task<void> channel_to_socket(Tcp::socket& socket, std::shared_ptr<ChannelStream> channel) {
  while (true) {
    auto chunk = co_await channel->read_some(kCopyBuffer);
    if (chunk.empty()) break;
    co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
  }
  boost::system::error_code ec;
  socket.shutdown(Tcp::socket::shutdown_send, ec);
}

// Socket to channel; an end of the socket's data sends the channel's end of data.
Task<void> socket_to_channel(Tcp::socket& socket, std::shared_ptr<ChannelStream> channel) {
  std::vector<std::uint8_t> buf(kCopyBuffer);
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) throw AppError::io(socket_error_text(ec));
    co_await channel->write(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  co_await channel->send_eof();
}

Task<void> close_channel(std::shared_ptr<ChannelStream> channel) {
  try {
    co_await channel->close();
  } catch (const AppError&) {
  }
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
  auto found = co_await run_blocking([host, port]() -> std::pair<std::string, std::vector<Tcp::endpoint>> {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) return {rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc), {}};
    std::vector<Tcp::endpoint> out;
    for (auto* a = list; a != nullptr; a = a->ai_next) {
      Tcp::endpoint e;
      if (a->ai_addrlen > e.capacity()) continue;
      std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
      e.resize(a->ai_addrlen);
      out.push_back(e);
    }
    ::freeaddrinfo(list);
    return {{}, out};
  });
  if (!found.first.empty()) throw AppError::io(found.first);
  if (found.second.empty()) throw AppError::io("could not resolve to any address");
  co_return found.second;
}

Task<Tcp::socket> connect_host(std::string host, std::uint16_t port) {
  auto endpoints = co_await resolve_host(host, port);
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& e : endpoints) {
    Tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(e, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return socket;
    last = ec;
  }
  throw AppError::io(socket_error_text(last));
}

Task<void> copy_both_ways(Tcp::socket& socket, std::shared_ptr<ChannelStream> channel) {
  auto done = std::make_shared<Completion>();
  auto ex = co_await asio::this_coro::executor;
  // A failure on either side closes both ends, which ends the other direction too.
  asio::co_spawn(ex, channel_to_socket(socket, channel), [&socket, channel, done](std::exception_ptr e) {
    if (e) {
      boost::system::error_code ec;
      socket.close(ec);
      spawn_task("forward channel close", close_channel(channel));
    }
    done->complete();
  });
  bool failed = false;
  try {
    co_await socket_to_channel(socket, channel);
  } catch (const AppError&) {
    failed = true;
  }
  if (failed) {
    boost::system::error_code ec;
    socket.close(ec);
    co_await close_channel(channel);
  }
  co_await done->wait();
  boost::system::error_code ec;
  socket.close(ec);
  co_await close_channel(channel);
}

}  // namespace spindlecrest::ssh
