// The answering side of pairing: pairStart proves the code, pairFinish checks the other device's
// proof (a wrong one uses a try), seals the grant and moves its peer record to its node id after
// pairing. One source address (an IPv6 one by its /64) may start only so often and guess once
// per code, so a stranger on the network cannot use up the code the user's device is to type.
#pragma once

#include <cstdint>
#include <optional>

#include "net/cert/cert.hpp"
#include "net/pairing/keys.hpp"
#include "net/protocol/protocol.hpp"

namespace spindlecrest::net {

inline constexpr int kPairStartsPerConnection = 16;
inline constexpr std::uint32_t kPairStartsPerSource = 32;
inline constexpr std::size_t kPairingSources = 256;
// The starts of a source, per code, that keep their connection through the exchange.
inline constexpr std::uint32_t kKeptPairStartsPerSource = 4;

// One handshake of a connection, between its two requests.
struct PairingSession {
  PairingKeys keys;
  std::uint64_t generation = 0;
  std::string source;
  // One of its source's first starts of the code: its connection may be kept until the finish.
  bool keeps = false;
};

// The refusal of a start while this device shows no code, or none for the asking source.
Response not_showing_a_code();

// The answer; `session` is replaced only when the step succeeds.
Task<Response> pair_start_step(p2p::Connection& conn, const SyncProtocol& protocol, const request::PairStart& start,
                               std::optional<PairingSession>& session);

// The answer to a pairFinish that took the connection's session (none: "Start pairing first").
Task<Response> pair_finish_step(const SyncProtocol& protocol, const VerifiedCert& peer,
                                const request::PairFinish& finish, std::optional<PairingSession> session);

}  // namespace spindlecrest::net
