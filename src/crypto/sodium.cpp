// The libsodium side: random, Ed25519, X25519, ChaCha20-Poly1305, BLAKE2b.
#include <sodium.h>

#include <algorithm>

#include "core/app_error.hpp"
#include "crypto/crypto.hpp"

namespace spindlecrest {

// libsodium has to be initialised before use, hence ensure_sodium ahead of the library call.
void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

// Uniform over the full 32-bit range. Reducing it with % favours some values unless the divisor is
// a power of two.
std::uint32_t random_u32() {
  ensure_sodium();
  return randombytes_random();
}

// A nonce must not repeat under one key. With 96 random bits that rests on chance: after 2^32
// messages under a key the odds of a repeat are about 2^-33.
Nonce12 random_nonce() {
  Nonce12 n{};
  random_bytes(n);
  return n;
}

namespace {
// libsodium's 64-byte signing key: the seed followed by the public key.
struct SigningKey {
  SecretArray<crypto_sign_SECRETKEYBYTES> sk;
  Ed25519PublicKey pk;
  // The seed alone determines the pair, so it can be rebuilt for each use and only the seed needs
  // storing.
  explicit SigningKey(const Ed25519Seed& seed) {
    ensure_sodium();
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
};
}  // namespace

// The temporary holds the signing key just until its public half has been copied out.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) { return SigningKey(seed).pk; }

// Ed25519 signing is deterministic: the same seed and message give the same signature. The length
// pointer is null because a signature has a fixed size.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  SigningKey key(seed);
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.sk.data());
  return sig;
}

// The library reads a fixed number of bytes from the key and signature pointers, so wrong sizes
// are turned away before the call. False stands for malformed input as well as for a signature
// that does not match.
bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  // libsodium 1.0.18 refuses a non-canonical S, a small-order R, and a key that is non-canonical,
  // of small order or not on the curve; the equation is checked without the cofactor.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

X25519PublicKey x25519_public_key(const X25519Secret& secret) {
  ensure_sodium();
  X25519PublicKey pk;
  crypto_scalarmult_base(pk.data(), secret.data());
  return pk;
}

// A peer key of small order gives an all-zero result whatever our secret is; that comes back as
// nullopt. Otherwise the value is the raw curve coordinate, which should go through a key
// derivation before it serves as a key.
std::optional<SecretArray<32>> x25519_shared(const X25519Secret& secret, const X25519PublicKey& peer) {
  ensure_sodium();
  SecretArray<32> shared;
  // -1 when the result is all zeros.
  if (crypto_scalarmult(shared.data(), secret.data(), peer.data()) != 0) return std::nullopt;
  // Tests the bytes themselves as well as the return code, in constant time.
  if (sodium_is_zero(shared.data(), shared.size()) != 0) return std::nullopt;
  return shared;
}

// The tag follows the ciphertext in the returned buffer, so 5 bytes of plaintext become 21.
// Neither the nonce nor `aad` is in it: the caller must have both again to decrypt.
std::vector<std::uint8_t> aead_encrypt(std::span<const std::uint8_t, 32> key, const Nonce12& nonce, ByteView aad,
                                       ByteView plaintext) {
  ensure_sodium();
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), aad.data(),
                                                aad.size(), nullptr, nonce.data(), key.data()) != 0) {
    throw AppError::crypto("encryption failed");
  }
  out.resize(len);
  return out;
}

// Gives nullopt for input shorter than a tag and for a wrong key, nonce, `aad` or altered byte,
// without telling them apart. Input of exactly one tag can decrypt to an empty result.
std::optional<SecretBytes> aead_decrypt(std::span<const std::uint8_t, 32> key, const Nonce12& nonce, ByteView aad,
                                        ByteView ciphertext) {
  // Also keeps the unsigned subtraction below from wrapping to a huge size.
  if (ciphertext.size() < kAeadTagSize) return std::nullopt;
  ensure_sodium();
  SecretBytes out(ciphertext.size() - kAeadTagSize);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// An empty key means plain, unkeyed hashing; a key that is present must fit the library's limits.
// The output length enters the hash, so a short digest is not a prefix of a longer one.
std::vector<std::uint8_t> blake2b(ByteView data, std::size_t out_len, ByteView key) {
  if (out_len < crypto_generichash_BYTES_MIN || out_len > crypto_generichash_BYTES_MAX ||
      (!key.empty() &&
       (key.size() < crypto_generichash_KEYBYTES_MIN || key.size() > crypto_generichash_KEYBYTES_MAX))) {
    throw AppError::crypto("bad BLAKE2b parameters");
  }
  ensure_sodium();
  std::vector<std::uint8_t> out(out_len);
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), key.empty() ? nullptr : key.data(), key.size());
  return out;
}

std::string to_base64(ByteView data, bool padded) {
  const int variant = padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // The library's length counts the terminating NUL: 32 bytes need 45 characters padded or 44
  // unpadded, and the string ends up with 44 or 43.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Decodes into the caller's buffer and returns the byte count; a buffer too small for the result
// is a failure. Characters listed in `ignore` are skipped, and null skips none. After a failure
// the buffer may hold part of the output.
std::optional<std::size_t> decode_base64_into(std::string_view text, std::span<std::uint8_t> out, const char* ignore,
                                              bool padded) {
  // libsodium reads every byte from 0x80 up as the digit of "/": such text is no base64.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::nullopt;
  }
  ensure_sodium();
  const int variant = padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::size_t len = 0;
  // With no end pointer passed, libsodium fails on text it could not consume to the end instead of
  // returning what it decoded so far.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &len, nullptr, variant) != 0) {
    return std::nullopt;
  }
  return len;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, bool padded) {
  // Four characters carry three bytes, and the extra 3 cover a last incomplete group: 43
  // characters give room for 33 bytes, enough for the 32 they encode.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const auto len = decode_base64_into(text, out, nullptr, padded);
  if (!len) return std::nullopt;
  out.resize(*len);
  return out;
}

}  // namespace spindlecrest
