/*
 * Wraps a workspace key for one recipient and opens it again. Both directions compute an X25519
 * shared secret, turn it into a one-time AEAD key with derive_wrap_key and run the cipher with the
 * context as associated data. They must therefore pass the same context text and the same two
 * public keys in the same order.
 */
#include "vault/wrap.hpp"

#include <algorithm>

#include "core/app_error.hpp"

namespace spindlecrest {

namespace {
constexpr std::string_view kWrapLabel = "spindlecrest/key-wrap/v1";
}

std::string key_context(std::string_view team_id, std::uint32_t key_version) {
  std::string out(team_id);
  out += '/';
  out += std::to_string(key_version);
  return out;
}

AeadKey derive_wrap_key(const SecretArray<32>& shared, const X25519PublicKey& ephemeral,
                        const X25519PublicKey& recipient, std::string_view context) {
  // Ephemeral key first, recipient second: swapping them on one side yields another key.
  std::array<std::uint8_t, 64> salt{};
  std::copy_n(ephemeral.data(), 32, salt.begin());
  std::copy_n(recipient.data(), 32, salt.begin() + 32);
  std::vector<std::uint8_t> info(kWrapLabel.begin(), kWrapLabel.end());
  info.push_back(0);
  info.insert(info.end(), context.begin(), context.end());
  AeadKey out;
  hkdf_sha256(salt, shared.span(), info, {out.data(), 32});
  return out;
}

std::vector<std::uint8_t> wrap_key(const X25519PublicKey& recipient, const WorkspaceKey& key,
                                   std::string_view context) {
  auto ephemeral_secret = random_key<X25519Secret>();
  auto ephemeral = x25519_public_key(ephemeral_secret);
  auto shared = x25519_shared(ephemeral_secret, recipient);
  if (!shared) throw AppError::crypto("invalid recipient public key");
  auto derived = derive_wrap_key(*shared, ephemeral, recipient, context);
  std::vector<std::uint8_t> sealed;
  try {
    // The zero nonce does not repeat under one key, because each call draws a new ephemeral
    // secret.
    sealed = aead_encrypt(derived.span(), Nonce12{}, bytes_of(context), key.span());
  } catch (const AppError&) {
    throw AppError::crypto("could not wrap key");
  }
  // The ephemeral key goes in front in the clear: 32 bytes, then 32 of key and 16 of tag, 80 in
  // all.
  std::vector<std::uint8_t> out(ephemeral.bytes.begin(), ephemeral.bytes.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

WorkspaceKey unwrap_key(const Identity& identity, ByteView wrapped, std::string_view context) {
  if (wrapped.size() < 32) throw AppError::crypto("wrapped key is too short");
  auto ephemeral = *X25519PublicKey::from(wrapped.first(32));
  auto shared = x25519_shared(identity.encryption_secret, ephemeral);
  if (!shared) throw AppError::crypto("invalid wrapped key");
  // The recipient's public key is not in the wrapped bytes, so it is recomputed for the salt.
  auto recipient = x25519_public_key(identity.encryption_secret);
  auto derived = derive_wrap_key(*shared, ephemeral, recipient, context);
  auto plain = aead_decrypt(derived.span(), Nonce12{}, bytes_of(context), wrapped.subspan(32));
  if (!plain) throw AppError::crypto("could not unwrap the workspace key");
  auto key = WorkspaceKey::from(plain->span());
  if (!key) throw AppError::crypto("wrapped key has the wrong length");
  return *key;
}

}  // namespace spindlecrest
