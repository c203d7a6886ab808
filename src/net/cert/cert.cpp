/*
 * Makes this device's signed certificate, judges how far a peer's user id and key match what the
 * database knows, and records peers whose certificate has been verified. The bytes own_device_cert
 * signs come from cert_signing_bytes, which verification uses too, so both sides agree on them.
 * peer_trust makes the trust decision, and classify_peer is the same decision with this device's
 * own user filled in. derive_node_key computes the node key afresh from the identity on each call,
 * so the node id stays the same as long as the identity does.
 */
#include "net/cert/cert.hpp"

#include <algorithm>

#include "core/hex.hpp"
#include "core/time.hpp"
#include "db/users.hpp"
#include "net/peers/peers.hpp"
#include "p2p/address_share.hpp"

namespace spindlecrest::net {

namespace {

// Both labels go into the key derivation; changing either one gives the device a new node id, and
// peers would no longer find it under the old one.
constexpr std::string_view kDeriveLabel = "spindlecrest/derive/v1";
constexpr std::string_view kNodeKeyPurpose = "transport-node-key";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

// Needs a vault that holds an identity, which is dereferenced at once.
Task<DeviceCert> own_device_cert(const SyncProtocol& protocol) {
  auto identity = protocol.vault->vault_identity();
  auto user = co_await db::get_user(*protocol.pool, identity->user_id);
  // Filled by position, so the values must stay in the order of DeviceCert's fields. The signature
  // starts empty and is set once the other six are signed.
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

Task<Trust> peer_trust(db::Handle& db, std::string_view own_user_id, std::string peer_user_id, ByteView peer_key) {
  auto is_peer_key = [&](const db::Blob& key) {
    return std::equal(key.begin(), key.end(), peer_key.begin(), peer_key.end());
  };
  // A peer claiming this user's own id is settled here: the stored key gives SameUser, and another
  // key or no user row gives KeyMismatch, whatever the teams say.
  if (peer_user_id == own_user_id) {
    std::optional<db::User> user;
    try {
      user = co_await db::get_user(db, peer_user_id);
    } catch (const AppError& e) {
      // A missing user row leaves user empty and ends as KeyMismatch; other database errors go on
      // to the caller.
      if (e.kind() != ErrorKind::NotFound) throw;
    }
    co_return user&& is_peer_key(user->ed25519_pubkey) ? Trust::SameUser : Trust::KeyMismatch;
  }
  // A teammate is a live member of a workspace this user is a live member of, known by any key
  // such a member row holds for them: a false key one team wrote for them never shuts out their
  // real one. Which workspaces a key may sync is decided per workspace, by that workspace's own
  // member row. A removed member, or a user only the directory names, is a stranger.
  const std::string own(own_user_id);
  // One row for each workspace both are live members of. With keys A and B in two rows, a peer
  // showing B is KnownUser and one showing C is KeyMismatch; with no rows it is Unknown.
  auto rows = co_await db.query(
      "SELECT m.ed25519_pubkey FROM team_members m JOIN team_members own ON own.team_id = m.team_id"
      " AND own.user_id = ? AND own.is_deleted = 0 WHERE m.user_id = ? AND m.is_deleted = 0",
      own, peer_user_id);
  bool known = false;
  for (const auto& row : rows) {
    known = true;
    if (is_peer_key(row.get<db::Blob>(0))) co_return Trust::KnownUser;
  }
  co_return known ? Trust::KeyMismatch : Trust::Unknown;
}

Task<Trust> classify_peer(const SyncProtocol& protocol, std::string peer_user_id, ByteView peer_key) {
  // A local copy, because peer_trust takes the id as a view and the text must outlive the await.
  std::string own = protocol.vault->vault_identity()->user_id;
  co_return co_await peer_trust(*protocol.pool, own, std::move(peer_user_id), peer_key);
}

Task<void> remember_peer(const SyncProtocol& protocol, const VerifiedCert& verified, const p2p::UdpAddr& from) {
  peers::CertPeer row{verified.cert.node_id,
                      verified.cert.user_id,
                      verified.cert.device_id,
                      verified.cert.display_name,
                      db::Blob(verified.signing_key.begin(), verified.signing_key.end()),
                      p2p::address_share_text(from.address())};
  // Verification accepts the node id in either case, while rows are looked up by exact text. Lower
  // case keeps one device to one row.
  std::transform(row.node_id.begin(), row.node_id.end(), row.node_id.begin(), lower);
  co_await peers::upsert_peer_from_cert(*protocol.pool, row, now_ms());
  co_await peers::prune_nearby_peers(*protocol.pool);
  protocol.notify_change(false);
}

p2p::SecretKey derive_node_key(const Identity& identity) {
  IdentitySecret ikm = identity.secret();
  std::vector<std::uint8_t> info(kDeriveLabel.begin(), kDeriveLabel.end());
  // The zero byte marks where the label ends and the purpose begins. The device id comes last, so
  // devices with the same secret still get different node keys.
  info.push_back(0);
  info.insert(info.end(), kNodeKeyPurpose.begin(), kNodeKeyPurpose.end());
  info.insert(info.end(), identity.device_id.begin(), identity.device_id.end());
  Ed25519Seed seed;
  hkdf_sha256({}, ikm.span(), info, {seed.data(), Ed25519Seed::size()});
  return p2p::SecretKey::from_seed(seed);
}

}  // namespace spindlecrest::net
