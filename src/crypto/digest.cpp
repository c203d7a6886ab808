// The OpenSSL and libargon2 side: SHA-256, SHA-384, HKDF-SHA256, Argon2id.
#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "crypto/crypto.hpp"

namespace spindlecrest {

// The digest fills the array exactly, so no length comes back to check. Empty data is valid input
// and has a digest of its own.
std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 48> sha384(ByteView data) {
  std::array<std::uint8_t, 48> out{};
  SHA384(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 20> sha1(ByteView data) {
  std::array<std::uint8_t, 20> out{};
  SHA1(data.data(), data.size(), out.data());
  return out;
}

namespace {
// Takes the oldest error in OpenSSL's queue for this thread, then empties the queue so that a
// later failure does not report a leftover of this one. An empty queue gives "unknown error".
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}
}  // namespace

namespace {

// Both public HKDF functions end here, and out.size() decides how many bytes are derived. HKDF
// with SHA-256 yields at most 255 blocks of 32 bytes, so a request above 8160 bytes fails and
// throws.
void hkdf_derive(int mode, ByteView salt, ByteView key, ByteView info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) throw AppError::crypto("HKDF unavailable: " + openssl_error());
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) throw AppError::crypto("HKDF unavailable: " + openssl_error());
  char digest[] = "SHA256";
  // OpenSSL takes non-const pointers but does not write through them.
  auto mut = [](ByteView v) {
    // An empty view may hold a null pointer. The literal gives OpenSSL a real address instead, and
    // none of its bytes count because the size passed stays 0.
    return const_cast<std::uint8_t*>(v.empty() ? reinterpret_cast<const std::uint8_t*>("") : v.data());
  };
  // The order matters: salt sits at index 4, the last entry before the end mark, so expand-only
  // mode can drop it by ending the list there. A parameter added after salt would be cut off too.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(key), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(info), info.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt), salt.size()),
      OSSL_PARAM_construct_end(),
  };
  // Expand-only takes no salt.
  if (mode == EVP_KDF_HKDF_MODE_EXPAND_ONLY) params[4] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // Leaves no partly derived key in the caller's buffer when the exception is caught.
    wipe(out.data(), out.size());
    throw AppError::crypto("HKDF failed: " + openssl_error());
  }
}

}  // namespace

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  hkdf_derive(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, out);
}

// Skips the extract step, so `prk` must already be a strong pseudorandom key, such as the output
// of an earlier extract.
void hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  hkdf_derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

// Reports failure in the result instead of throwing, unlike the HKDF functions. The output length
// is itself an input of Argon2, so a 16-byte result is not the first half of a 32-byte one.
Argon2Result argon2id(ByteView password, ByteView salt, std::uint32_t m_kib, std::uint32_t t, std::uint32_t p,
                      std::span<std::uint8_t> out) {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m_kib;
  ctx.lanes = p;
  // The lane count is part of the result; the thread count is not, so it stays small.
  ctx.threads = std::clamp<std::uint32_t>(p, 1, 4);
  // The version is hashed along with the costs and lanes: changing one of them gives another
  // result for the same password and salt.
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    wipe(out.data(), out.size());
    return {false, argon2_error_message(rc)};
  }
  return {true, {}};
}

std::string sha256_fingerprint_text(ByteView key_blob) { return "SHA256:" + to_base64(sha256(key_blob), false); }

// Shows only the first 16 of the digest's 32 bytes, as 8 groups of two bytes parted by spaces; the
// first group follows the colon directly.
std::string key_fingerprint(ByteView public_key) {
  auto digest = sha256(public_key);
  std::string out = "SHA256:";
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i != 0) out += ' ';
    out += to_hex(std::span<const std::uint8_t>(digest.data() + i, 2));
  }
  return out;
}

}  // namespace spindlecrest
