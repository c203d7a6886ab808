/*
 * Remembers signature checks that succeeded, so a repeat costs one SHA-256 and a set lookup. The
 * set is shared by the whole process under one mutex; failures are never stored and are verified
 * again each time.
 */
#include "oplog/verified.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "crypto/crypto.hpp"

namespace spindlecrest::oplog {

namespace {

using Digest = std::array<std::uint8_t, 32>;

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h = 0;
    // The bytes of a SHA-256 are evenly spread already, so the first few serve as the hash.
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// About 20 MB at most: more than a large workspace's operations.
constexpr std::size_t kMaxRemembered = 262'144;

std::mutex remembered_mutex;
std::unordered_set<Digest, DigestHash> remembered;

}  // namespace

bool verify_op_once(const Op& op, std::span<const std::uint8_t> public_key) {
  const auto message = op.signing_bytes();
  std::vector<std::uint8_t> named;
  named.reserve(public_key.size() + op.signature.size() + message.size() + 2);
  // The length bytes keep key and signature apart; the message comes last and needs none.
  named.push_back(static_cast<std::uint8_t>(public_key.size()));
  named.insert(named.end(), public_key.begin(), public_key.end());
  named.push_back(static_cast<std::uint8_t>(op.signature.size()));
  named.insert(named.end(), op.signature.begin(), op.signature.end());
  named.insert(named.end(), message.begin(), message.end());
  const Digest digest = sha256(named);
  {
    std::lock_guard lock(remembered_mutex);
    if (remembered.contains(digest)) return true;
  }
  // Runs outside the lock, so threads verify side by side; two may check the same operation, and
  // the second insert changes nothing.
  if (!verify_ed25519(public_key, message, op.signature)) return false;
  std::lock_guard lock(remembered_mutex);
  if (remembered.size() >= kMaxRemembered) remembered.clear();
  remembered.insert(digest);
  return true;
}

}  // namespace spindlecrest::oplog
