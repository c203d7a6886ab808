// TLS 1.3 for the endpoint: one self-signed certificate per bind holding the node's Ed25519 key,
// sessions that require the peer's certificate and an agreed application protocol.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/types.hpp"

namespace spindlecrest::p2p {

// What the certificate check found about the peer.
struct PeerCheck {
  std::optional<NodeId> expected;  // the dialler's pin
  std::optional<NodeId> seen;
  std::string failure;  // empty unless the check refused the peer
};

// The session's user pointer: ngtcp2's connection reference first, then the check.
class TlsIdentity;
struct TlsLink {
  ngtcp2_crypto_conn_ref ref{};
  PeerCheck check;
  const TlsIdentity* identity = nullptr;
};

class TlsIdentity {
 public:
  explicit TlsIdentity(const EndpointConfig& config);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // A configured session; `alpns` are offered (client) or accepted (server).
  gnutls_session_t new_session(bool server, const std::vector<std::string>& alpns, TlsLink* link) const;
  // The test chain of two certificates, for the credentials' retrieve callback.
  int chain(gnutls_pcert_st** pcert, unsigned int* length, gnutls_privkey_t* key) const;

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::vector<gnutls_pcert_st> chain_;
  gnutls_privkey_t chain_key_ = nullptr;
};

// The protocol both ends agreed on, empty when none was.
std::string selected_alpn(gnutls_session_t session);

// RFC 5705 / RFC 8446 7.5 exporter.
std::vector<std::uint8_t> export_keying_material(gnutls_session_t session, std::string_view label, ByteView context,
                                                 std::size_t length);

}  // namespace spindlecrest::p2p
