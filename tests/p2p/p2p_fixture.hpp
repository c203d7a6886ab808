// Endpoints on 127.0.0.1 for the endpoint-layer tests, and an echo handler.
#pragma once

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "p2p/p2p.hpp"

namespace sc_test {

namespace p2p = spindlecrest::p2p;

// Binds endpoints on loopback and sends bytes around an echo loop between them. A test binds with
// config(), gets a dialable address from addr_of() once the ports are known, and runs echo() on
// the accepting side while exchange() plays the asking side. echo() gives each accepted stream a
// coroutine of its own, which reads to the end before it answers. Both sides share kLimit, with
// exchange() accepting 64 bytes more.
inline constexpr const char* kAlpn = "test/echo/1";
inline constexpr std::size_t kLimit = 16 * 1024 * 1024;

// Port 0 lets the system pick a free one, so the real port is known only after binding, from
// bound_sockets().
inline p2p::UdpAddr loopback(std::uint16_t port = 0) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

inline p2p::EndpointConfig config(std::vector<std::string> alpns = {kAlpn}) {
  p2p::EndpointConfig c;
  c.alpns = std::move(alpns);
  c.bind_addrs = {loopback()};
  return c;
}

inline p2p::NodeAddr addr_of(const p2p::Endpoint& e) { return {e.node_id(), e.bound_sockets(), {}}; }

// Answers every stream with its own bytes, or "ERR <text>" when reading failed.
inline spindlecrest::Task<void> echo_stream(p2p::BiStream stream) {
  std::vector<std::uint8_t> answer;
  try {
    answer = co_await stream.second.read_to_end(kLimit);
  } catch (const spindlecrest::AppError& e) {
    std::string text = "ERR " + e.text();
    answer.assign(text.begin(), text.end());
  }
  try {
    co_await stream.first.write_all(answer);
    co_await stream.first.finish();
    co_await stream.first.delivered();
  } catch (const spindlecrest::AppError&) {
  }
}

inline spindlecrest::Task<void> echo(p2p::Connection conn) {
  while (true) {
    p2p::BiStream stream;
    try {
      stream = co_await conn.accept_bi();
    } catch (const spindlecrest::AppError&) {
      co_return;
    }
    // Detached, so a slow stream does not hold up the next accept; the move hands the stream to
    // the coroutine before this iteration's local goes away.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, echo_stream(std::move(stream)),
                          boost::asio::detached);
  }
}

// One request: writes `data`, finishes, reads the answer.
inline spindlecrest::Task<std::vector<std::uint8_t>> exchange(p2p::Connection& conn, std::vector<std::uint8_t> data) {
  auto [send, recv] = co_await conn.open_bi();
  try {
    co_await send.write_all(data);
    co_await send.finish();
  } catch (const spindlecrest::AppError&) {
    // A stopped write still gets its answer.
  }
  co_return co_await recv.read_to_end(kLimit + 64);
}

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> out(size);
  // Seed 0 starts the xorshift at 1; from 0 it would stay at 0 and yield only zero bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace sc_test
