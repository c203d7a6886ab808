// The answering side of pairing: pairStart uses a try and proves the code, pairFinish checks the
// other device's proof, seals the grant and moves its peer record to its node id after pairing.
#pragma once

#include <cstdint>
#include <optional>

#include "net/cert/cert.hpp"
#include "net/pairing/keys.hpp"
#include "net/protocol/protocol.hpp"

namespace spindlecrest::net {

// One handshake of a connection, between its two requests.
struct PairingSession {
  PairingKeys keys;
  std::uint64_t generation = 0;
};

// The answer; `session` is replaced only when the step succeeds.
Task<Response> pair_start_step(p2p::Connection& conn, const SyncProtocol& protocol, const request::PairStart& start,
                               std::optional<PairingSession>& session);

// The answer to a pairFinish that took the connection's session (none: "Start pairing first").
Task<Response> pair_finish_step(const SyncProtocol& protocol, const VerifiedCert& peer,
                                const request::PairFinish& finish, std::optional<PairingSession> session);

}  // namespace spindlecrest::net
