// Endpoints on loopback and the streams the endpoint and relay benchmarks time.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "p2p/p2p.hpp"

namespace bench {

inline constexpr const char* kAlpn = "bench/1";
inline constexpr std::size_t kSize = 16 * 1024 * 1024;

// Bound to 127.0.0.1; through `relay` when one is given.
inline spindlecrest::p2p::EndpointConfig endpoint_config(std::string relay = {}) {
  spindlecrest::p2p::EndpointConfig c;
  c.alpns = {kAlpn};
  c.bind_addrs = {{boost::asio::ip::make_address("127.0.0.1"), 0}};
  if (!relay.empty()) {
    c.relay_mode = spindlecrest::p2p::RelayMode::Custom;
    c.relays = {std::move(relay)};
  }
  return c;
}

// Reads each stream to its end; answers with its bytes when `echo`, else with nothing.
inline spindlecrest::Task<void> serve_streams(spindlecrest::p2p::Connection conn, bool echo) {
  while (true) {
    spindlecrest::p2p::BiStream s;
    try {
      s = co_await conn.accept_bi();
      auto data = co_await s.second.read_to_end(kSize);
      if (echo) co_await s.first.write_all(data);
      co_await s.first.finish();
      co_await s.first.delivered();
    } catch (const spindlecrest::AppError&) {
      co_return;
    }
  }
}

// Handlers for Router::spawn: one that only reads, one that echoes.
inline spindlecrest::Task<void> sink(spindlecrest::p2p::Connection conn) {
  return serve_streams(std::move(conn), false);
}
inline spindlecrest::Task<void> echo(spindlecrest::p2p::Connection conn) {
  return serve_streams(std::move(conn), true);
}

// Sends `data` on a new stream and reads the answer (nothing, or the echo). `data` outlives the
// exchange (block_on waits for it): no copy inside the timed part.
inline spindlecrest::Task<void> send_and_read(spindlecrest::p2p::Connection conn,
                                              const std::vector<std::uint8_t>& data) {
  auto [send, recv] = co_await conn.open_bi();
  co_await send.write_all(data);
  co_await send.finish();
  auto back = co_await recv.read_to_end(kSize);
  if (!back.empty() && back.size() != data.size()) throw spindlecrest::AppError::net("short echo");
}

}  // namespace bench
