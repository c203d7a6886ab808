/*
 * Derives the secrets of one pairing handshake from the typed code, the connection and two nonces.
 * pairing_code_key stretches the code into a key and stores the transcript beside it.
 * pairing_expand mixes the two under a label, which gives each proof and the grant key a value of
 * its own. Both devices must supply the same binding and the nonces in the same roles, or nothing
 * they derive agrees.
 */
#include "net/pairing/keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "crypto/crypto.hpp"

namespace spindlecrest::net {

Task<Binding> pairing_binding(p2p::Connection& conn) {
  std::vector<std::uint8_t> exported;
  try {
    exported = co_await conn.export_keying_material(kBindingLabel, {}, 32);
  } catch (const AppError&) {
  }
  // A failed export leaves the vector empty, so it ends in the same error as a wrong length.
  if (exported.size() != 32) throw AppError::net("could not bind pairing to the connection");
  Binding binding{};
  std::copy(exported.begin(), exported.end(), binding.begin());
  co_return binding;
}

PairingNonce new_nonce() {
  PairingNonce nonce;
  random_bytes(nonce.bytes);
  nonce.hex = to_hex(nonce.bytes);
  return nonce;
}

std::optional<NonceBytes> parse_nonce(std::string_view text) {
  NonceBytes out{};
  if (text.size() != 64 || !from_hex_into(text, out)) return std::nullopt;
  return out;
}

PairingKeys pairing_code_key(std::string_view code, const Binding& binding, const NonceBytes& initiator,
                             const NonceBytes& responder) {
  PairingKeys keys;
  // Bytes 0 to 31 are the binding, 32 to 63 the initiator's nonce and 64 to 95 the responder's.
  auto at = std::copy(binding.begin(), binding.end(), keys.transcript.begin());
  at = std::copy(initiator.begin(), initiator.end(), at);
  std::copy(responder.begin(), responder.end(), at);
  hkdf_sha256(bytes_of(kCodeKeySalt), bytes_of(code), bytes_of("code"), {keys.code_key.data(), 32});
  return keys;
}

SecretArray<32> pairing_expand(const PairingKeys& keys, std::string_view label) {
  std::vector<std::uint8_t> info(label.begin(), label.end());
  info.insert(info.end(), keys.transcript.begin(), keys.transcript.end());
  SecretArray<32> out;
  hkdf_sha256_expand(keys.code_key.span(), info, {out.data(), 32});
  return out;
}

std::string pairing_proof(const PairingKeys& keys, std::string_view role) {
  std::string label = "proof/";
  label += role;
  auto raw = pairing_expand(keys, label);
  return to_hex(raw.span());
}

bool verify_pairing_proof(const PairingKeys& keys, std::string_view role, std::string_view received) {
  std::string expected = pairing_proof(keys, role);
  // Checked first because sodium_memcmp reads the same number of bytes from both sides.
  if (expected.size() != received.size()) return false;
  return sodium_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace spindlecrest::net
