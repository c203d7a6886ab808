/*
 * Converts between an identity and its 64-byte secret, split in the middle: signing seed first,
 * encryption secret second. secret() and identity_from_secret must keep the same order to undo
 * each other.
 */
#include "vault/identity.hpp"

#include <algorithm>

namespace spindlecrest {

IdentitySecret Identity::secret() const {
  IdentitySecret s;
  std::copy_n(signing_seed.data(), 32, s.data());
  std::copy_n(encryption_secret.data(), 32, s.data() + 32);
  return s;
}

Ed25519Signature Identity::sign(ByteView message) const { return ed25519_sign(signing_seed, message); }

Identity identity_from_secret(std::string user_id, std::string device_id, const IdentitySecret& secret) {
  Identity id;
  id.user_id = std::move(user_id);
  id.device_id = std::move(device_id);
  std::copy_n(secret.data(), 32, id.signing_seed.data());
  std::copy_n(secret.data() + 32, 32, id.encryption_secret.data());
  // The public keys are derived from the secrets each time, so they can't disagree with them.
  id.signing_key = ed25519_public_key(id.signing_seed);
  id.encryption_key = x25519_public_key(id.encryption_secret);
  return id;
}

Identity generate_identity(std::string user_id, std::string device_id) {
  IdentitySecret secret;
  random_bytes({secret.data(), secret.size()});
  return identity_from_secret(std::move(user_id), std::move(device_id), secret);
}

}  // namespace spindlecrest
