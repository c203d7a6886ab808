// The answering side of pairing: pairStart proves the code, pairFinish checks the other device's
// proof (a wrong one uses a try), seals the grant and moves its peer record to its node id after
// pairing. One source (`p2p::Source`: an address, an IPv6 one by its /64, or a relayed node) may
// start only so often and guess once per code, so a stranger on the network cannot use up the
// code the user's device is to type. Relayed nodes are cheap to make: together they hold only a
// share of the sources and spend only a share of the tries, so direct pairing keeps its own
// whatever happens on a relay.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "net/cert/cert.hpp"
#include "net/pairing/code.hpp"
#include "net/pairing/keys.hpp"
#include "net/protocol/protocol.hpp"
#include "p2p/address_share.hpp"

namespace spindlecrest::net {

inline constexpr int kPairStartsPerConnection = 16;
inline constexpr std::uint32_t kPairStartsPerSource = 32;
// Direct sources a code keeps count of; past them a new one is refused.
inline constexpr std::size_t kPairingSources = 256;
// Relayed sources a code keeps count of besides: past them a new one takes the place of the one
// that started least recently and never guessed.
inline constexpr std::size_t kRelayedPairingSources = 64;
// The code's tries relayed sources may spend together; past them a relayed source is refused.
inline constexpr std::uint8_t kRelayedPairingTries = 2;
static_assert(kRelayedPairingTries < kRelayedPairingSources && kRelayedPairingTries < kCodeTries);
// The starts of a source, per code, that keep their connection through the exchange.
inline constexpr std::uint32_t kKeptPairStartsPerSource = 4;

// One handshake of a connection, between its two requests.
struct PairingSession {
  PairingKeys keys;
  std::uint64_t generation = 0;
  p2p::Source source;
  // One of its source's first starts of the code: its connection may be kept until the finish.
  bool keeps = false;
};

// The refusal of a start while this device shows no code, or none for the asking source.
Response not_showing_a_code();

// The answer; `session` is replaced only when the step succeeds.
Task<Response> pair_start_step(p2p::Connection& conn, const SyncProtocol& protocol, const request::PairStart& start,
                               std::optional<PairingSession>& session);
// The same for the connection's binding and source.
Response pair_start_from(const SyncProtocol& protocol, const Binding& binding, const p2p::Source& source,
                         const request::PairStart& start, std::optional<PairingSession>& session);

// The answer to a pairFinish that took the connection's session (none: "Start pairing first");
// `granted` runs once the proof is right and the code spent, before the grant is made.
Task<Response> pair_finish_step(const SyncProtocol& protocol, const VerifiedCert& peer,
                                const request::PairFinish& finish, std::optional<PairingSession> session,
                                const std::function<void()>& granted = {});

}  // namespace spindlecrest::net
