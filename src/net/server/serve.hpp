// The answering side of the sync protocol: one task per accepted connection, one request per
// stream, strictly in turn; nothing but an introduction is served before one succeeded.
#pragma once

#include <chrono>
#include <memory>

#include "net/cert/cert.hpp"
#include "p2p/p2p.hpp"

namespace spindlecrest::net {

inline constexpr std::chrono::seconds kRefusalDelivery{5};
inline constexpr std::chrono::seconds kRequestRead{60};
// Requests before the introduction are small (a hello is under 2 KiB).
inline constexpr std::size_t kMaxFirstRequest = 64 * 1024;
// The bad request that ends an introduced connection.
inline constexpr int kMaxBadRequests = 3;

struct ServeTimings {
  // How long a refusal waits for the peer to take its answer before closing with 1 "refused".
  std::chrono::milliseconds refusal_delivery{kRefusalDelivery};
  // A request not read whole within this is answered and the connection closed.
  std::chrono::milliseconds read{kRequestRead};
  // From the handshake to a welcome; a connection not introduced by then is closed 1 "refused".
  std::chrono::milliseconds introduction{10'000};
  // An introduced connection with no request open for this long is closed 0 "idle".
  std::chrono::milliseconds idle{60'000};
  // How long a join (from a valid invite shown), or a pairing from its grant on, is kept from
  // being closed for a newcomer while the endpoint is full.
  std::chrono::milliseconds exchange_kept{60'000};
  // How long a pairing (from a start taken while a code is shown) is kept: its finish follows
  // the challenge at once. Held this long, it gives way to a newer exchange when the kept slots
  // are full, so that a stranger's starts cannot hold them against the user's device.
  std::chrono::milliseconds start_kept{10'000};
  std::chrono::milliseconds start_yields_after{2'000};
};

// Serves the connection until it ends; never fails. An introduced connection is marked trusted
// (the user's own device or a known teammate's) or a stranger for the endpoint's slots, and while
// it is served it is judged again whenever membership changes (SyncState::served).
Task<void> serve_connection(p2p::Connection conn, std::shared_ptr<const SyncProtocol> protocol,
                            ServeTimings timings = {});

}  // namespace spindlecrest::net
