// The answering side of the sync protocol: one task per accepted connection, one request per
// stream, strictly in turn; nothing but an introduction is served before one succeeded.
#pragma once

#include <chrono>
#include <memory>

#include "net/cert/cert.hpp"
#include "p2p/p2p.hpp"

namespace spindlecrest::net {

// How long a refusal waits for the peer to take its answer before closing with 1 "refused".
inline constexpr std::chrono::seconds kRefusalDelivery{5};
// A request not read whole within this is answered and the connection closed.
inline constexpr std::chrono::seconds kRequestRead{60};
// Requests before the introduction are small (a hello is under 2 KiB).
inline constexpr std::size_t kMaxFirstRequest = 64 * 1024;
// The bad request that ends an introduced connection.
inline constexpr int kMaxBadRequests = 3;

// Serves the connection until it ends; never fails.
Task<void> serve_connection(p2p::Connection conn, std::shared_ptr<const SyncProtocol> protocol,
                            std::chrono::milliseconds refusal_delivery = kRefusalDelivery,
                            std::chrono::milliseconds read_deadline = kRequestRead);

}  // namespace spindlecrest::net
