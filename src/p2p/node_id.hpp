// Node identities: an Ed25519 secret key and its public key, the node id.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"

namespace spindlecrest::p2p {

// An Ed25519 public key that is a valid curve point; written as 64 lower-case hex digits.
class NodeId {
 public:
  using Bytes = std::array<std::uint8_t, 32>;
  // Nothing unless `raw` is 32 bytes holding a valid point.
  static std::optional<NodeId> from_bytes(ByteView raw);
  // 64 hex digits of either case; nothing otherwise.
  static std::optional<NodeId> parse(std::string_view hex);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  ByteView span() const { return bytes_; }
  std::string hex() const;
  // The first 10 hex digits, for log lines.
  std::string short_hex() const { return hex().substr(0, 10); }

  auto operator<=>(const NodeId&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

class SecretKey {
 public:
  static SecretKey from_seed(const Ed25519Seed& seed);
  static SecretKey from_seed(ByteView seed32);
  static SecretKey generate();

  NodeId public_key() const { return public_; }
  const Ed25519Seed& seed() const { return seed_; }

 private:
  SecretKey(Ed25519Seed seed, NodeId pub) : seed_(std::move(seed)), public_(pub) {}
  Ed25519Seed seed_;
  NodeId public_;
};

}  // namespace spindlecrest::p2p

template <>
struct std::hash<spindlecrest::p2p::NodeId> {
  std::size_t operator()(const spindlecrest::p2p::NodeId& id) const noexcept {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | id.bytes()[static_cast<std::size_t>(i)];
    return h;
  }
};
