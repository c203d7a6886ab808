// The relay server: authenticated WebSocket sessions keyed by node id that forward packets
// between nodes, and a store of signed address records. Payloads are never read or logged.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "p2p/address_share.hpp"

namespace spindlecrest::relay_server {

using Ms = std::chrono::milliseconds;

struct RelayServerOptions {
  boost::asio::ip::tcp::endpoint listen;
  // Both set: https and wss; both empty: plain http behind a TLS proxy.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::size_t max_sessions = 4096;
  // Bytes per second a session may send.
  std::uint64_t rate = 16 * 1024 * 1024;
  // Packets waiting for one session; the newest is dropped when full.
  std::size_t queue = 256;
  // A connection sends its first bytes (a request, a TLS hello) in this time, and is authenticated
  // or answered in `auth_timeout` after them.
  Ms first_bytes{2'000};
  Ms auth_timeout{10'000};
  Ms ping{15'000};
  Ms idle{60'000};
  Ms report{60'000};
  Ms record_ttl{30 * 60'000};
  Ms record_skew{10 * 60'000};
  std::size_t max_records = 65'536;
  // Connections that have not become a session (or asked for a record) yet, all together; when
  // full, a newcomer takes the place of the oldest pending connection of the source holding most.
  std::size_t max_pending = 1024;
  // From one source (an address, an IPv6 one by its /64): records stored, sessions open and
  // connections pending; 0 lifts these caps (a relay behind a proxy sees every client at the
  // proxy's address).
  std::size_t per_address = 64;
  std::size_t pending_per_address = 16;
  // A refusal or fault is logged at most once per source address in this time.
  Ms refusal_log{60'000};
  // Event loops of the server, one thread each; a connection stays on one of them.
  unsigned threads = 1;
};

// The source a connection's share is counted under: its address, an IPv6 one by its /64.
using p2p::address_share;

struct RelayStats {
  std::size_t sessions = 0;          // authenticated now
  std::uint64_t sessions_total = 0;  // authenticated since start
  std::uint64_t forwarded = 0;
  std::uint64_t dropped = 0;
  std::uint64_t closed_faults = 0;  // sessions closed for a protocol fault
  std::size_t records = 0;
};

class RelayServer {
 public:
  // Binds and starts serving on threads of its own; AppError Io when the address cannot be bound
  // or the TLS files not read.
  explicit RelayServer(RelayServerOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // http[s]://ADDR:PORT/
  std::string url() const;
  RelayStats stats() const;
  // Stops listening, closes every connection and waits for that (not from the server's threads).
  void stop();

  struct State;

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<std::thread> threads_;
  std::shared_ptr<State> state_;
};

}  // namespace spindlecrest::relay_server
