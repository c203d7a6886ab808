// Thin wrappers over libsodium (Ed25519, X25519, ChaCha20-Poly1305 IETF, BLAKE2b, random),
// base64; OpenSSL (HKDF-SHA256, SHA-256, SHA-384) and libargon2 (Argon2id).
//
// Every 32-byte key has a type of its own, so a public key cannot be passed where a workspace
// key or a signing seed is expected. Secret keys wipe themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.hpp"

namespace spindlecrest {

using ByteView = std::span<const std::uint8_t>;

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A public 32-byte value, distinct per Tag.
template <class Tag>
struct PublicKey32 {
  std::array<std::uint8_t, 32> bytes{};
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }
  static constexpr std::size_t size() { return 32; }
  ByteView span() const { return bytes; }
  bool operator==(const PublicKey32&) const = default;
  // Nothing unless `raw` holds exactly 32 bytes.
  static std::optional<PublicKey32> from(ByteView raw) {
    if (raw.size() != 32) return std::nullopt;
    PublicKey32 k;
    std::copy(raw.begin(), raw.end(), k.bytes.begin());
    return k;
  }
};

// A secret 32-byte value, distinct per Tag; wiped when released.
template <class Tag>
struct SecretKey32 {
  SecretArray<32> key;
  const std::uint8_t* data() const { return key.data(); }
  std::uint8_t* data() { return key.data(); }
  static constexpr std::size_t size() { return 32; }
  std::span<const std::uint8_t, 32> span() const { return key.span(); }
  bool operator==(const SecretKey32&) const = default;
  static std::optional<SecretKey32> from(ByteView raw) {
    if (raw.size() != 32) return std::nullopt;
    SecretKey32 k;
    std::copy(raw.begin(), raw.end(), k.key.bytes.begin());
    return k;
  }
};

struct Ed25519Tag;
struct X25519Tag;
struct WorkspaceKeyTag;
struct AeadKeyTag;

using Ed25519PublicKey = PublicKey32<Ed25519Tag>;
using X25519PublicKey = PublicKey32<X25519Tag>;
using Ed25519Seed = SecretKey32<Ed25519Tag>;
using X25519Secret = SecretKey32<X25519Tag>;
// The symmetric key of one workspace key version.
using WorkspaceKey = SecretKey32<WorkspaceKeyTag>;
// A ChaCha20-Poly1305 key that is neither of the above (derived, legacy, from a password).
using AeadKey = SecretKey32<AeadKeyTag>;

using Ed25519Signature = std::array<std::uint8_t, 64>;
using Nonce12 = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kAeadTagSize = 16;

// ---- random

void random_bytes(std::span<std::uint8_t> out);
std::uint32_t random_u32();
template <class K>
K random_key() {
  K k;
  random_bytes({k.data(), K::size()});
  return k;
}
Nonce12 random_nonce();

// ---- Ed25519 (RFC 8032)

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message);

// The one signature check of the program: strict RFC 8032 (32-byte key, 64-byte signature,
// canonical S, neither R nor the key of small order, cofactorless equation). Never says why.
bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature);
inline bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  return verify_ed25519(public_key, message, signature);
}

// ---- X25519 (RFC 7748)

X25519PublicKey x25519_public_key(const X25519Secret& secret);
// The shared secret; nothing when it is all zeros (a low-order peer key).
std::optional<SecretArray<32>> x25519_shared(const X25519Secret& secret, const X25519PublicKey& peer);

// ---- ChaCha20-Poly1305 IETF (RFC 8439)

// Ciphertext followed by the 16-byte tag.
std::vector<std::uint8_t> aead_encrypt(std::span<const std::uint8_t, 32> key, const Nonce12& nonce, ByteView aad,
                                       ByteView plaintext);
// Nothing when authentication fails (or the input cannot hold a tag).
std::optional<SecretBytes> aead_decrypt(std::span<const std::uint8_t, 32> key, const Nonce12& nonce, ByteView aad,
                                        ByteView ciphertext);

// ---- hashes and HKDF

std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 48> sha384(ByteView data);
// SHA-1: only where a protocol fixes it (the WebSocket handshake's accept value).
std::array<std::uint8_t, 20> sha1(ByteView data);
// BLAKE2b with an output of 16 to 64 bytes, optionally keyed.
std::vector<std::uint8_t> blake2b(ByteView data, std::size_t out_len, ByteView key = {});
// HKDF-SHA256 (RFC 5869), extract then expand, filling `out`. Throws AppError Crypto.
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);
// HKDF-Expand alone with `prk` as the pseudorandom key, filling `out`. Throws AppError Crypto.
void hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);

// ---- Base64 (standard alphabet)

// `padded` false leaves out the trailing "=" characters.
std::string to_base64(ByteView data, bool padded = true);
// Nothing for text outside the alphabet, wrong padding or stray bits; `padded` as above.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, bool padded = true);
// The same into `out` (at least text.size() / 4 * 3 + 3 bytes), skipping the characters of
// `ignore` (ASCII); the decoded length.
std::optional<std::size_t> decode_base64_into(std::string_view text, std::span<std::uint8_t> out,
                                              const char* ignore = nullptr, bool padded = true);

// "SHA256:" and the first 16 bytes of the key's SHA-256 as 8 groups of 4 lower-case hex digits
// joined by blanks: how members' and users' signing keys are shown.
std::string key_fingerprint(ByteView public_key);

// "SHA256:" and the unpadded base64 of the SHA-256 of an SSH key blob, as `ssh-keygen -l` shows it.
std::string sha256_fingerprint_text(ByteView key_blob);

// ---- Argon2id (RFC 9106, version 0x13), no secret value, no associated data

struct Argon2Result {
  bool ok = false;
  std::string error;  // the library's own description when !ok
};
// Any lane count and salt length the library accepts; its refusals come back as text.
Argon2Result argon2id(ByteView password, ByteView salt, std::uint32_t m_kib, std::uint32_t t, std::uint32_t p,
                      std::span<std::uint8_t> out);

}  // namespace spindlecrest
