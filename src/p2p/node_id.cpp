/*
 * Builds node identities from raw bytes, hex text or an Ed25519 seed. Both parse and from_seed go
 * through from_bytes, so its curve-point check covers them too.
 */
#include "p2p/node_id.hpp"

#include <sodium.h>

#include "core/app_error.hpp"
#include "core/hex.hpp"

namespace spindlecrest::p2p {

std::optional<NodeId> NodeId::from_bytes(ByteView raw) {
  // The length is tested first, because the point check reads 32 bytes from a bare pointer.
  if (raw.size() != 32 || crypto_core_ed25519_is_valid_point(raw.data()) != 1) return std::nullopt;
  NodeId id;
  std::copy(raw.begin(), raw.end(), id.bytes_.begin());
  return id;
}

std::optional<NodeId> NodeId::parse(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> raw{};
  if (!from_hex_into(hex, raw)) return std::nullopt;
  return from_bytes(raw);
}

std::string NodeId::hex() const { return to_hex(bytes_); }

SecretKey SecretKey::from_seed(const Ed25519Seed& seed) {
  auto pub = NodeId::from_bytes(ed25519_public_key(seed).span());
  if (!pub) throw AppError::crypto("the node key has no valid public key");
  // The caller's seed is const and the constructor takes its own by value, so a copy is moved in.
  Ed25519Seed copy = seed;
  return SecretKey(std::move(copy), *pub);
}

SecretKey SecretKey::from_seed(ByteView seed32) {
  auto seed = Ed25519Seed::from(seed32);
  if (!seed) throw AppError::crypto("a node key is 32 bytes");
  return from_seed(*seed);
}

SecretKey SecretKey::generate() { return from_seed(random_key<Ed25519Seed>()); }

}  // namespace spindlecrest::p2p
