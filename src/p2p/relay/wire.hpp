// The relay protocol, version 1: binary WebSocket messages at "<url>v1/relay", the node key's
// answer to the server's challenge, and signed address records at "<url>v1/nodes/<hex>".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/crypto.hpp"
#include "p2p/node_id.hpp"

namespace spindlecrest::p2p::relay {

inline constexpr std::uint8_t kProtocolVersion = 1;

enum class Msg : std::uint8_t {
  Send = 0x01,       // dst[32] packet, client to server
  Deliver = 0x02,    // src[32] packet, server to client
  NoSession = 0x03,  // node[32]: that node has no session here
  Challenge = 0x10,  // version challenge[32]
  Auth = 0x11,       // node_id[32] sig[64]
  AuthOk = 0x12,
};

// The largest message either side accepts; a larger one closes the session.
inline constexpr std::size_t kMaxMessage = 2048;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kMaxRecordAddrs = 16;
// Bodies of record requests and replies.
inline constexpr std::size_t kMaxRecordBody = 4096;

// One message of either side, read with its bounds: nothing for an unknown type, a wrong
// length or more than kMaxMessage bytes. Packets are views into the message.
struct ChallengeMsg {
  std::uint8_t version = 0;
  std::array<std::uint8_t, kChallengeSize> challenge{};
};
struct AuthMsg {
  NodeId::Bytes node{};
  Ed25519Signature sig{};
};
struct AuthOkMsg {};
struct SendMsg {
  NodeId::Bytes dst{};
  std::span<const std::uint8_t> packet;
};
struct DeliverMsg {
  NodeId::Bytes src{};
  std::span<const std::uint8_t> packet;
};
struct NoSessionMsg {
  NodeId::Bytes node{};
};
using ClientMsg = std::variant<AuthMsg, SendMsg>;
using ServerMsg = std::variant<ChallengeMsg, AuthOkMsg, DeliverMsg, NoSessionMsg>;

std::optional<ClientMsg> read_client_message(std::span<const std::uint8_t> message);
std::optional<ServerMsg> read_server_message(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode(const ClientMsg& message);
std::vector<std::uint8_t> encode(const ServerMsg& message);

// A relay URL read for connecting: http or https, lower-case authority.
struct RelayUrl {
  std::string text;  // normalised: lower-case scheme and host, an empty path written "/"
  bool tls = false;
  std::string host;       // for name resolution and the certificate check (no brackets)
  std::string port;       // explicit or the scheme's default
  std::string authority;  // lower-case host[:port] as written in the URL
  std::string base_path;  // the path, ending in "/"
  std::string target(std::string_view service) const { return base_path + std::string(service); }
};

std::optional<RelayUrl> parse_url(std::string_view text);
// The normalised text of a relay URL, or nothing when it is not one.
std::optional<std::string> normalise_url(std::string_view text);

// What the node key signs to answer a challenge from the relay at `authority`.
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> challenge, std::string_view authority);

// "v1/nodes/<hex>" of a request target under `base` ("/" when the relay runs at the root).
std::optional<NodeId> record_node_of(std::string_view target);
bool is_relay_target(std::string_view target);

// A node's signed address record: its relay and direct addresses at a time (Unix ms).
struct AddrRecord {
  NodeId node;
  std::string relay;
  std::vector<std::string> addrs;
  std::int64_t ts = 0;
  Ed25519Signature sig{};
};

std::vector<std::uint8_t> record_signing_bytes(const AddrRecord& record);
AddrRecord sign_record(const SecretKey& key, std::string relay, std::vector<std::string> addrs, std::int64_t ts);
std::string record_json(const AddrRecord& record);
// Reads and verifies a record (signature, version, field bounds); nothing with `why` set otherwise.
std::optional<AddrRecord> read_record(std::string_view json, std::string& why);

}  // namespace spindlecrest::p2p::relay
