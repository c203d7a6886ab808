/*
 * Builds GnuTLS credentials and sessions in which a peer is identified by the Ed25519 key in its
 * certificate, with no issuer consulted. The TlsIdentity constructor makes the certificate and
 * registers verify_peer, and new_session ties a session to those credentials. Each session carries
 * a TlsLink as its user pointer, through which the callbacks find the expected id, record what
 * they saw and reach the identity. Both the identity and the link must therefore outlive the
 * session.
 */
#include "p2p/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>

#include "core/app_error.hpp"

namespace spindlecrest::p2p {

namespace {

// Each -ALL empties a group before the + puts back its single member, so a handshake can settle
// only on TLS 1.3, Ed25519 signatures and X.509 certificates. Compatibility mode is off because
// QUIC forbids it.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-X509:"
    "%DISABLE_TLS13_COMPAT_MODE";

// GnuTLS reports errors as negative numbers; zero and positive results pass.
void check(int rc, std::string_view what) {
  if (rc < 0) throw AppError::wrap(ErrorKind::Net, what, gnutls_strerror(rc));
}

struct PrivKey {
  gnutls_x509_privkey_t key = nullptr;
  PrivKey() { check(gnutls_x509_privkey_init(&key), "TLS key"); }
  ~PrivKey() { gnutls_x509_privkey_deinit(key); }
};

struct Cert {
  gnutls_x509_crt_t crt = nullptr;
  Cert() { check(gnutls_x509_crt_init(&crt), "TLS certificate"); }
  ~Cert() { gnutls_x509_crt_deinit(crt); }
};

// Borrows the bytes, so they must outlive the datum. The cast is there because gnutls_datum_t has
// no const form.
gnutls_datum_t datum(const std::uint8_t* data, std::size_t size) {
  return {const_cast<unsigned char*>(data), static_cast<unsigned>(size)};
}

void import_ed25519(PrivKey& key, const SecretKey& secret) {
  auto pub = secret.public_key().bytes();
  gnutls_datum_t x = datum(pub.data(), pub.size());
  gnutls_datum_t k = datum(secret.seed().data(), 32);
  // The y coordinate is null because an Ed25519 public key is a single 32-byte value, passed as x;
  // k is the private seed.
  check(gnutls_x509_privkey_import_ecc_raw(key.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), "TLS key");
}

// Names and dates are never checked by a peer; they only make the certificate well formed.
void fill_certificate(Cert& cert, const std::string& name) {
  check(gnutls_x509_crt_set_version(cert.crt, 3), "TLS certificate");
  std::uint8_t serial[16];
  random_bytes(serial);
  // A DER integer with its top bit set reads as negative, so the bit is cleared: 0xf3 becomes
  // 0x73.
  serial[0] &= 0x7f;
  check(gnutls_x509_crt_set_serial(cert.crt, serial, sizeof serial), "TLS certificate");
  std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(cert.crt, now - 3600), "TLS certificate");
  // 10 * 365 * 86400 is 315,360,000 seconds, a few days short of ten calendar years since leap
  // days aren't counted.
  check(gnutls_x509_crt_set_expiration_time(cert.crt, now + 10L * 365 * 86400), "TLS certificate");
  check(gnutls_x509_crt_set_dn_by_oid(cert.crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                      static_cast<unsigned>(name.size())),
        "TLS certificate");
}

void self_sign(Cert& cert, PrivKey& key, const std::string& name) {
  fill_certificate(cert, name);
  check(gnutls_x509_crt_set_key(cert.crt, key.key), "TLS certificate");
  check(gnutls_x509_crt_set_basic_constraints(cert.crt, 1, -1), "TLS certificate");
  // The certificate is its own issuer here. Signing comes last because the signature covers the
  // fields set before it.
  check(gnutls_x509_crt_sign2(cert.crt, cert.crt, key.key, GNUTLS_DIG_SHA512, 0), "TLS certificate");
}

// Runs during the handshake on both clients and servers: 0 accepts the peer and -1 makes GnuTLS
// abort. Each refusal leaves its reason in the link's check, where it can be read after the
// handshake has failed. Issuer, name and dates are not examined, since the key alone is the
// identity.
int verify_peer(gnutls_session_t session) {
  auto* link = static_cast<TlsLink*>(gnutls_session_get_ptr(session));
  PeerCheck& check = link->check;
  auto refuse = [&](std::string why) {
    check.failure = std::move(why);
    return -1;
  };
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509)
    return refuse("the peer's certificate is not X.509");
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return refuse("the peer sent no certificate");
  if (count != 1) return refuse("the peer sent more than one certificate");
  Cert cert;
  if (gnutls_x509_crt_import(cert.crt, &certs[0], GNUTLS_X509_FMT_DER) < 0)
    return refuse("the peer's certificate does not read");
  // The raw read below also works for other elliptic curve keys, so the algorithm is settled first
  // and `curve` needs no test of its own.
  if (gnutls_x509_crt_get_pk_algorithm(cert.crt, nullptr) != GNUTLS_PK_EDDSA_ED25519)
    return refuse("the peer's certificate does not hold an Ed25519 key");
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  if (gnutls_x509_crt_get_pk_ecc_raw(cert.crt, &curve, &x, nullptr) < 0)
    return refuse("the peer's certificate key does not read");
  std::optional<NodeId> id = NodeId::from_bytes({x.data, x.size});
  // GnuTLS allocated these bytes for the caller. They are released once the id is built and before
  // the next return.
  gnutls_free(x.data);
  if (!id) return refuse("the peer's key is not a valid node id");
  // Recorded before the comparison, so a mismatch still tells which node answered. Without an
  // expected id, any valid one is accepted.
  check.seen = id;
  if (check.expected && *check.expected != *id)
    return refuse("the device is node " + id->hex() + ", not " + check.expected->hex());
  return 0;
}

// A plain C callback has no object of its own, so it finds the identity through the session's
// link. Only the two-certificate variant registers it.
int send_chain(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
               gnutls_pcert_st** pcert, unsigned int* length, gnutls_privkey_t* key) {
  auto* link = static_cast<TlsLink*>(gnutls_session_get_ptr(session));
  return link->identity->chain(pcert, length, key);
}

}  // namespace

// The pointers handed out stay owned by this object, and its destructor frees what they refer to.
int TlsIdentity::chain(gnutls_pcert_st** pcert, unsigned int* length, gnutls_privkey_t* key) const {
  *pcert = const_cast<gnutls_pcert_st*>(chain_.data());
  *length = static_cast<unsigned>(chain_.size());
  *key = chain_key_;
  return 0;
}

TlsIdentity::TlsIdentity(const EndpointConfig& config) {
  check(gnutls_certificate_allocate_credentials(&credentials_), "TLS credentials");
  try {
    const std::string name = config.secret_key.public_key().hex();
    PrivKey key;
    import_ed25519(key, config.secret_key);
    switch (config.test_cert) {
      case TestCert::Normal: {
        Cert cert;
        self_sign(cert, key, name);
        check(gnutls_certificate_set_x509_key(credentials_, &cert.crt, 1, key.key), "TLS credentials");
        break;
      }
      case TestCert::None: break;
      // The name is still the node's id, but the key inside is a P-256 one, which verify_peer
      // turns down by its algorithm.
      case TestCert::Ecdsa: {
        PrivKey ec;
        check(
            gnutls_x509_privkey_generate(ec.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            "TLS key");
        Cert cert;
        self_sign(cert, ec, name);
        check(gnutls_certificate_set_x509_key(credentials_, &cert.crt, 1, ec.key), "TLS credentials");
        break;
      }
      case TestCert::TwoCerts: {
        // The node's certificate and its issuer, handed over as they are (the credentials
        // would keep only the first).
        PrivKey issuer_key;
        import_ed25519(issuer_key, SecretKey::generate());
        Cert issuer, leaf;
        self_sign(issuer, issuer_key, "issuer");
        // The leaf is signed by the issuer's key instead of its own, so self_sign doesn't fit and
        // its steps are spelled out.
        fill_certificate(leaf, name);
        check(gnutls_x509_crt_set_key(leaf.crt, key.key), "TLS certificate");
        check(gnutls_x509_crt_sign2(leaf.crt, issuer.crt, issuer_key.key, GNUTLS_DIG_SHA512, 0), "TLS certificate");
        chain_.resize(2);
        check(gnutls_pcert_import_x509(&chain_[0], leaf.crt, 0), "TLS certificate");
        check(gnutls_pcert_import_x509(&chain_[1], issuer.crt, 0), "TLS certificate");
        check(gnutls_privkey_init(&chain_key_), "TLS key");
        // Copied because `key` is freed when the constructor ends, while chain_key_ is used in
        // later handshakes.
        check(gnutls_privkey_import_x509(chain_key_, key.key, GNUTLS_PRIVKEY_IMPORT_COPY), "TLS key");
        gnutls_certificate_set_retrieve_function2(credentials_, send_chain);
        break;
      }
      // The certificate carries the public key of `forged_for` but is signed with this node's own
      // private key, so its holder can't prove possession of the key it names.
      case TestCert::Forged: {
        if (!config.forged_for) throw AppError::validation("a forged certificate needs the key it names");
        gnutls_pubkey_t pub = nullptr;
        check(gnutls_pubkey_init(&pub), "TLS key");
        auto raw = config.forged_for->bytes();
        gnutls_datum_t x = datum(raw.data(), raw.size());
        // The result is kept and checked only after `pub` is released, so a failed import or set
        // doesn't throw past the release.
        int rc = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
        Cert cert;
        if (rc >= 0) {
          fill_certificate(cert, config.forged_for->hex());
          rc = gnutls_x509_crt_set_pubkey(cert.crt, pub);
        }
        gnutls_pubkey_deinit(pub);
        check(rc, "TLS certificate");
        check(gnutls_x509_crt_sign2(cert.crt, cert.crt, key.key, GNUTLS_DIG_SHA512, 0), "TLS certificate");
        // GnuTLS normally compares the private key with the certificate while loading them and
        // would reject this pair, so the flag has to be set before the next call.
        gnutls_certificate_set_flags(credentials_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
        check(gnutls_certificate_set_x509_key(credentials_, &cert.crt, 1, key.key), "TLS credentials");
        break;
      }
    }
  } catch (...) {
    gnutls_certificate_free_credentials(credentials_);
    throw;
  }
  gnutls_certificate_set_verify_function(credentials_, verify_peer);
}

TlsIdentity::~TlsIdentity() {
  gnutls_certificate_free_credentials(credentials_);
  for (auto& p : chain_) gnutls_pcert_deinit(&p);
  if (chain_key_ != nullptr) gnutls_privkey_deinit(chain_key_);
}

// The caller owns the returned session and must deinitialise it. On failure the half-configured
// session is freed here before the exception goes on.
gnutls_session_t TlsIdentity::new_session(bool server, const std::vector<std::string>& alpns, TlsLink* link) const {
  gnutls_session_t session = nullptr;
  // QUIC leaves out TLS's EndOfEarlyData message. Without tickets no session is resumed, so every
  // connection makes a full handshake in which certificates are exchanged and checked.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  check(gnutls_init(&session, flags), "TLS session");
  try {
    const char* where = nullptr;
    check(gnutls_priority_set_direct(session, kPriority, &where), "TLS priorities");
    if (server) {
      // The ngtcp2 helper returns nonzero without a GnuTLS error code, so its failure is mapped to
      // one that check understands.
      check(ngtcp2_crypto_gnutls_configure_server_session(session) == 0 ? 0 : GNUTLS_E_INTERNAL_ERROR, "TLS session");
      // A TLS server doesn't ask for a client certificate by default; without this line a dialler
      // could stay unidentified.
      gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    } else {
      check(ngtcp2_crypto_gnutls_configure_client_session(session) == 0 ? 0 : GNUTLS_E_INTERNAL_ERROR, "TLS session");
    }
    check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_), "TLS session");
    std::vector<gnutls_datum_t> protocols;
    for (const auto& alpn : alpns)
      protocols.push_back(datum(reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()));
    // With the mandatory flag, the handshake fails when the two sides share no protocol. GnuTLS
    // copies the names, so the local vector may go away afterwards.
    check(gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                    GNUTLS_ALPN_MANDATORY),
          "TLS protocols");
    link->identity = this;
    gnutls_session_set_ptr(session, link);
  } catch (...) {
    gnutls_deinit(session);
    throw;
  }
  return session;
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  // The datum points into the session's memory, so the name is copied out.
  return {reinterpret_cast<const char*>(proto.data), proto.size};
}

std::vector<std::uint8_t> export_keying_material(gnutls_session_t session, std::string_view label, ByteView context,
                                                 std::size_t length) {
  // The limit itself is allowed: 16,384 bytes pass and 16,385 throw.
  if (length == 0 || length > 16 * 1024) throw AppError::net("could not export keying material: bad length");
  std::vector<std::uint8_t> out(length);
  int rc =
      gnutls_prf_rfc5705(session, label.size(), label.data(), context.size(),
                         reinterpret_cast<const char*>(context.data()), length, reinterpret_cast<char*>(out.data()));
  if (rc < 0) throw AppError::wrap(ErrorKind::Net, "could not export keying material", gnutls_strerror(rc));
  return out;
}

}  // namespace spindlecrest::p2p
