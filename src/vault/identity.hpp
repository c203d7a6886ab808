// The user's identity in memory: an Ed25519 signing seed and an X25519 secret (64 bytes together)
// with the user and device ids.
#pragma once

#include <memory>
#include <string>

#include "crypto/crypto.hpp"

namespace spindlecrest {

// Bytes 0-31: the Ed25519 seed; bytes 32-63: the X25519 secret.
using IdentitySecret = SecretArray<64>;

struct Identity {
  std::string user_id;
  std::string device_id;
  Ed25519Seed signing_seed;
  X25519Secret encryption_secret;
  Ed25519PublicKey signing_key;    // users.ed25519_pubkey
  X25519PublicKey encryption_key;  // users.x25519_pubkey

  // The 64-byte secret (seed, then X25519 secret).
  IdentitySecret secret() const;
  Ed25519Signature sign(ByteView message) const;
};

Identity identity_from_secret(std::string user_id, std::string device_id, const IdentitySecret& secret);
// 64 fresh random bytes made into an identity.
Identity generate_identity(std::string user_id, std::string device_id);

}  // namespace spindlecrest
