// The handshake's shared cryptography: the binding to the QUIC connection, nonces, the code key
// over the transcript, the two proofs and the expansion the grant key comes from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "p2p/connection.hpp"

namespace spindlecrest::net {

inline constexpr std::string_view kBindingLabel = "EXPORTER-spindlecrest-pair-v1";
inline constexpr std::string_view kCodeKeySalt = "spindlecrest/pair/v1";
inline constexpr std::string_view kInitiator = "initiator";
inline constexpr std::string_view kResponder = "responder";

using Binding = std::array<std::uint8_t, 32>;
using NonceBytes = std::array<std::uint8_t, 32>;

// The code key is wiped with the record.
struct PairingKeys {
  std::array<std::uint8_t, 96> transcript{};
  SecretArray<32> code_key;
};

struct PairingNonce {
  std::string hex;
  NonceBytes bytes{};
};

// 32 bytes of the connection's TLS exporter, or Net "could not bind pairing to the connection".
Task<Binding> pairing_binding(p2p::Connection& conn);
PairingNonce new_nonce();
// Exactly 64 hex digits (either case); none otherwise.
std::optional<NonceBytes> parse_nonce(std::string_view text);
PairingKeys pairing_code_key(std::string_view code, const Binding& binding, const NonceBytes& initiator,
                             const NonceBytes& responder);
// HKDF-Expand with the code key as PRK over label || transcript.
SecretArray<32> pairing_expand(const PairingKeys& keys, std::string_view label);
// 64 lower-case hex digits.
std::string pairing_proof(const PairingKeys& keys, std::string_view role);
// Compares the hex texts in constant time; upper case never matches.
bool verify_pairing_proof(const PairingKeys& keys, std::string_view role, std::string_view received);

}  // namespace spindlecrest::net
