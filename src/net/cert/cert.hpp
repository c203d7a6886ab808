// Device certificates: what a device says about itself when two devices meet, how it is signed
// and checked, and how a verified peer relates to the users this device knows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "net/protocol/protocol.hpp"
#include "p2p/p2p.hpp"
#include "vault/identity.hpp"

namespace spindlecrest::net {

struct VerifiedCert {
  DeviceCert cert;
  std::array<std::uint8_t, 32> signing_key{};
};

enum class Trust { SameUser, KnownUser, Unknown, KeyMismatch };
std::string_view trust_name(Trust trust);

// This device's certificate, signed with the identity's key.
Task<DeviceCert> own_device_cert(const SyncProtocol& protocol);
std::vector<std::uint8_t> cert_signing_bytes(const DeviceCert& cert);
// The certificate with its decoded key, or the text of the first rule it fails.
std::variant<VerifiedCert, std::string> verify_device_cert(const DeviceCert& cert, std::string_view expected_node_id);

Task<Trust> peer_trust(db::Handle& db, std::string_view own_user_id, std::string peer_user_id, ByteView peer_key);
Task<Trust> classify_peer(const SyncProtocol& protocol, std::string peer_user_id, ByteView peer_key);
// Records the peer in `peers` as met from `from` (the connection's remote address: its source is
// that address, an IPv6 one by its /64, so every relayed peer shares one), prunes the nearby ones
// and raises "network-changed".
Task<void> remember_peer(const SyncProtocol& protocol, const VerifiedCert& verified, const p2p::UdpAddr& from);

// The node's Ed25519 key: HKDF-SHA256 of the identity secret, never stored.
p2p::SecretKey derive_node_key(const Identity& identity);

}  // namespace spindlecrest::net
