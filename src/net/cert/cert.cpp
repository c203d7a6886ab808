#include "net/cert/cert.hpp"

#include <algorithm>

#include "core/hex.hpp"
#include "core/time.hpp"
#include "db/users.hpp"
#include "net/peers/peers.hpp"

namespace spindlecrest::net {

namespace {

constexpr std::string_view kLabel = "spindlecrest/device-cert/v1";
constexpr std::string_view kDeriveLabel = "spindlecrest/derive/v1";
constexpr std::string_view kNodeKeyPurpose = "transport-node-key";

bool is_id(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Unicode scalar values of well-formed UTF-8 (the JSON reader has checked it).
std::size_t scalar_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void put_field(std::vector<std::uint8_t>& out, std::string_view field) {
  auto n = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

std::string_view trust_name(Trust trust) {
  switch (trust) {
    case Trust::SameUser: return "sameUser";
    case Trust::KnownUser: return "knownUser";
    case Trust::Unknown: return "unknown";
    case Trust::KeyMismatch: return "keyMismatch";
  }
  return "unknown";
}

std::vector<std::uint8_t> cert_signing_bytes(const DeviceCert& cert) {
  std::vector<std::uint8_t> out(kLabel.begin(), kLabel.end());
  out.push_back(0);
  for (std::string_view field :
       {std::string_view(cert.user_id), std::string_view(cert.device_id), std::string_view(cert.display_name),
        std::string_view(cert.node_id), std::string_view(cert.signing_key), std::string_view(cert.encryption_key)})
    put_field(out, field);
  return out;
}

Task<DeviceCert> own_device_cert(const SyncProtocol& protocol) {
  auto identity = protocol.vault->vault_identity();
  auto user = co_await db::get_user(*protocol.pool, identity->user_id);
  DeviceCert cert{identity->user_id,
                  identity->device_id,
                  user.display_name,
                  protocol.node_id,
                  to_hex(identity->signing_key.span()),
                  to_hex(x25519_public_key(identity->encryption_secret).span()),
                  ""};
  auto signature = identity->sign(cert_signing_bytes(cert));
  cert.signature = to_hex(signature);
  co_return cert;
}

std::variant<VerifiedCert, std::string> verify_device_cert(const DeviceCert& cert, std::string_view expected_node_id) {
  if (!is_id(cert.user_id) || !is_id(cert.device_id)) return std::string("malformed device certificate");
  std::size_t chars = scalar_count(cert.display_name);
  if (chars < 1 || chars > 64) return std::string("malformed display name");
  if (!equal_ignoring_case(cert.node_id, expected_node_id))
    return std::string("the device certificate is for another node");
  auto signing = from_hex(cert.signing_key);
  auto encryption = from_hex(cert.encryption_key);
  if (!signing || signing->size() != 32 || !encryption || encryption->size() != 32)
    return std::string("malformed public key");
  auto signature = from_hex(cert.signature).value_or(std::vector<std::uint8_t>{});
  if (!verify_ed25519(*signing, cert_signing_bytes(cert), signature))
    return std::string("the device certificate's signature is invalid");
  VerifiedCert verified{cert, {}};
  std::copy(signing->begin(), signing->end(), verified.signing_key.begin());
  return verified;
}

Task<Trust> peer_trust(db::Handle& db, std::string_view own_user_id, std::string peer_user_id, ByteView peer_key) {
  std::optional<db::User> user;
  try {
    user = co_await db::get_user(db, peer_user_id);
  } catch (const AppError& e) {
    if (e.kind() != ErrorKind::NotFound) throw;
  }
  auto is_peer_key = [&](const db::Blob& key) {
    return std::equal(key.begin(), key.end(), peer_key.begin(), peer_key.end());
  };
  if (peer_user_id == own_user_id)
    co_return user&& is_peer_key(user->ed25519_pubkey) ? Trust::SameUser : Trust::KeyMismatch;
  // A teammate is known by any key a workspace's member row or the directory holds for the user:
  // a false key one team wrote for them never shuts out their real one. Which workspaces a key
  // may sync is decided per workspace, by that workspace's own member row.
  bool known = user.has_value();
  if (known && is_peer_key(user->ed25519_pubkey)) co_return Trust::KnownUser;
  for (const auto& row : co_await db.query("SELECT ed25519_pubkey FROM team_members WHERE user_id = ?", peer_user_id)) {
    known = true;
    if (is_peer_key(row.get<db::Blob>(0))) co_return Trust::KnownUser;
  }
  co_return known ? Trust::KeyMismatch : Trust::Unknown;
}

Task<Trust> classify_peer(const SyncProtocol& protocol, std::string peer_user_id, ByteView peer_key) {
  std::string own = protocol.vault->vault_identity()->user_id;
  co_return co_await peer_trust(*protocol.pool, own, std::move(peer_user_id), peer_key);
}

Task<void> remember_peer(const SyncProtocol& protocol, const VerifiedCert& verified) {
  peers::CertPeer row{verified.cert.node_id, verified.cert.user_id, verified.cert.device_id, verified.cert.display_name,
                      db::Blob(verified.signing_key.begin(), verified.signing_key.end())};
  std::transform(row.node_id.begin(), row.node_id.end(), row.node_id.begin(), lower);
  co_await peers::upsert_peer_from_cert(*protocol.pool, row, now_ms());
  co_await peers::prune_nearby_peers(*protocol.pool);
  protocol.notify_change(false);
}

p2p::SecretKey derive_node_key(const Identity& identity) {
  IdentitySecret ikm = identity.secret();
  std::vector<std::uint8_t> info(kDeriveLabel.begin(), kDeriveLabel.end());
  info.push_back(0);
  info.insert(info.end(), kNodeKeyPurpose.begin(), kNodeKeyPurpose.end());
  info.insert(info.end(), identity.device_id.begin(), identity.device_id.end());
  Ed25519Seed seed;
  hkdf_sha256({}, ikm.span(), info, {seed.data(), Ed25519Seed::size()});
  return p2p::SecretKey::from_seed(seed);
}

}  // namespace spindlecrest::net
