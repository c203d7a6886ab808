/*
 * Checks an SSH signature over some data against a public key, both given as SSH wire blobs.
 * verify_ssh_signature reads the key type and the signature's name, then passes the rest to the
 * Ed25519, ECDSA or RSA check. The ECDSA and RSA paths rebuild the key as an OpenSSL object and
 * bring the signature into the form OpenSSL expects before the shared digest_verify. Unknown
 * types, leftover bytes, malformed fields and OpenSSL failures end in false.
 */
#include "ssh/signature.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "crypto/ssh_wire.hpp"

namespace spindlecrest {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The free function is a template argument, so the deleter carries no state of its own.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// A positive SSH mpint as a BIGNUM; none for a negative one.
BnPtr mpint(Bytes b) {
  // The top bit of the first byte is the sign, so 128 has to arrive as 00 80; a lone 80 is
  // negative. An empty string is zero and passes.
  if (!b.empty() && (b[0] & 0x80) != 0) return nullptr;
  return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// Builds a public key from the values pushed into `bld`, which stays the caller's. Null means that
// OpenSSL refused one of the steps.
PkeyPtr key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

bool digest_verify(EVP_PKEY* key, const EVP_MD* md, Bytes sig, Bytes data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Only 1 means valid: OpenSSL may return a negative value for an error, which a plain truth test
  // would accept.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

struct Curve {
  std::string_view key_type;
  std::string_view ssh_name;
  const char* group;
  const EVP_MD* (*md)();
};
// Ties each key type to its curve name, OpenSSL's name for the same group and the one hash used
// with it; "prime256v1" is nistp256.
constexpr Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", EVP_sha256},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", EVP_sha384},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", EVP_sha512},
};

bool verify_ecdsa(const Curve& curve, WireReader& key, Bytes sig_data, Bytes data) {
  // The key names its curve twice, in its type and in this field, and the two must agree.
  if (wire_text(key.string("curve")) != curve.ssh_name) return false;
  Bytes point = key.string("point");
  if (key.remaining() != 0) return false;
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return false;
  }
  PkeyPtr pkey = key_from_params("EC", bld.get());
  if (!pkey) return false;

  WireReader rs(sig_data);
  BnPtr r = mpint(rs.string("r"));
  BnPtr s = mpint(rs.string("s"));
  if (!r || !s || rs.remaining() != 0) return false;
  SigPtr sig(ECDSA_SIG_new());
  if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  // ECDSA_SIG_set0 took ownership of both numbers, so without these releases they would be freed
  // twice. Until it succeeds they still belong to `r` and `s`.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  // SSH sends two mpints, while OpenSSL verifies a DER sequence. Given a null `der`, the call
  // allocates the buffer, which is copied and then freed here.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  std::vector<std::uint8_t> der_bytes(der, der + der_len);
  OPENSSL_free(der);
  return digest_verify(pkey.get(), curve.md(), der_bytes, data);
}

bool verify_rsa(std::string_view sig_name, WireReader& key, Bytes sig_data, Bytes data) {
  // The hash follows the signature's name, not the key type: one "ssh-rsa" key can sign under all
  // three names.
  const EVP_MD* md = sig_name == "ssh-rsa"        ? EVP_sha1()
                     : sig_name == "rsa-sha2-256" ? EVP_sha256()
                     : sig_name == "rsa-sha2-512" ? EVP_sha512()
                                                  : nullptr;
  if (md == nullptr) return false;
  // The wire order is exponent first, then modulus.
  BnPtr e = mpint(key.string("rsa exponent"));
  BnPtr n = mpint(key.string("rsa modulus"));
  if (!e || !n || key.remaining() != 0) return false;
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return false;
  }
  PkeyPtr pkey = key_from_params("RSA", bld.get());
  if (!pkey) return false;
  // A signature shorter than the modulus lost its leading zero bytes.
  const std::size_t size = static_cast<std::size_t>(BN_num_bytes(n.get()));
  if (sig_data.size() > size) return false;
  // OpenSSL wants exactly the modulus length: for a 256-byte modulus, a 255-byte signature gets
  // one zero byte in front.
  std::vector<std::uint8_t> padded(size - sig_data.size(), 0);
  padded.insert(padded.end(), sig_data.begin(), sig_data.end());
  return digest_verify(pkey.get(), md, padded, data);
}

}  // namespace

bool verify_ssh_signature(Bytes key_blob, Bytes signature, Bytes data) {
  try {
    WireReader key(key_blob);
    const std::string_view key_type = wire_text(key.string("key type"));
    WireReader sig(signature);
    const std::string_view sig_name = wire_text(sig.string("signature type"));
    const Bytes sig_data = sig.string("signature");
    if (sig.remaining() != 0) return false;

    if (key_type == "ssh-ed25519") {
      const Bytes pk = key.string("ed25519 key");
      // Here and for ECDSA the signature's name must equal the key type; RSA is the exception, and
      // verify_rsa checks the name itself.
      return sig_name == key_type && key.remaining() == 0 && verify_ed25519(pk, data, sig_data);
    }
    for (const auto& curve : kCurves) {
      if (key_type == curve.key_type) return sig_name == key_type && verify_ecdsa(curve, key, sig_data, data);
    }
    if (key_type == "ssh-rsa") return verify_rsa(sig_name, key, sig_data, data);
    return false;
  } catch (const WireError&) {
    // To the caller, a blob that can't be parsed is simply a signature that doesn't verify.
    return false;
  }
}

}  // namespace spindlecrest
