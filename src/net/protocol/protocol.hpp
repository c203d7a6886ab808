// The sync protocol's messages and their framing: one request and one response per
// bidirectional stream, each the whole sending half as compact JSON, at most 16 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_error.hpp"
#include "db/pool.hpp"
#include "oplog/op.hpp"
#include "p2p/connection.hpp"
#include "state/net_state.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::net {

inline constexpr const char* kSyncAlpn = "spindlecrest/sync/1";
inline constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestDeadline{30};
// The most operations one message carries (a page or a push); any longer array is refused as it is read.
inline constexpr std::size_t kMaxMessageOps = 1000;
// The most members any object of a message has room for (the largest has ten).
inline constexpr std::size_t kMaxMessageMembers = 32;

using oplog::WireOp;

struct DeviceCert {
  std::string user_id;
  std::string device_id;
  std::string display_name;
  std::string node_id;
  std::string signing_key;
  std::string encryption_key;
  std::string signature;
  bool operator==(const DeviceCert&) const = default;
};

enum class ErrorCode { BadRequest, HelloFirst, Forbidden, Internal };
std::string_view error_code_name(ErrorCode code);

namespace request {
struct Hello {
  DeviceCert cert;
  bool operator==(const Hello&) const = default;
};
struct SyncLog {
  std::string team_id;
  std::int64_t after = 0;
  std::uint32_t limit = 0;
  bool operator==(const SyncLog&) const = default;
};
struct SyncPush {
  std::string team_id;
  std::vector<WireOp> ops;
  std::optional<std::int64_t> through;
  bool operator==(const SyncPush&) const = default;
};
struct PairStart {
  std::string nonce;
  bool operator==(const PairStart&) const = default;
};
struct PairFinish {
  std::string proof;
  bool operator==(const PairFinish&) const = default;
};
struct JoinTeam {
  std::string team_id;
  std::string invite_id;
  std::string secret;
  bool operator==(const JoinTeam&) const = default;
};
}  // namespace request

namespace response {
struct Welcome {
  DeviceCert cert;
  std::string app_version;
  std::vector<std::string> shared_teams;
  bool operator==(const Welcome&) const = default;
};
struct Log {
  std::vector<WireOp> ops;
  std::int64_t next = 0;
  bool more = false;
  bool operator==(const Log&) const = default;
};
struct Pushed {
  std::uint64_t applied = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t rejected = 0;
  bool operator==(const Pushed&) const = default;
};
struct PairChallenge {
  std::string nonce;
  std::string proof;
  bool operator==(const PairChallenge&) const = default;
};
struct PairGrant {
  std::string sealed;
  bool operator==(const PairGrant&) const = default;
};
struct Joined {
  std::string team_id;
  std::string name;
  bool operator==(const Joined&) const = default;
};
struct Error {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace response

using Request = std::variant<request::Hello, request::SyncLog, request::SyncPush, request::PairStart,
                             request::PairFinish, request::JoinTeam>;
using Response = std::variant<response::Welcome, response::Log, response::Pushed, response::PairChallenge,
                              response::PairGrant, response::Joined, response::Error>;

// Compact JSON, "type" first; Json "serialization error: {}" when a text is not UTF-8.
std::string encode_message(const Request& message);
std::string encode_message(const Response& message);
// The strict reader within kMaxMessageOps and kMaxMessageMembers: Net "malformed message: {}" for
// anything the encoding rules refuse, in at most 1,024 bytes on one printable line.
template <class M>
M decode_message(std::string_view bytes);

// Writes the message and finishes the sending half; "message is too large" writes nothing.
Task<void> write_message(p2p::SendStream& stream, const Request& message);
Task<void> write_message(p2p::SendStream& stream, const Response& message);
// Reads the receiving half to its end ("stream too long", "read error: {}") and parses it.
template <class M>
Task<M> read_message(p2p::RecvStream& stream, std::size_t limit = kMaxMessage);

// One exchange on a new stream within one deadline ("The device didn't answer (timed out)").
Task<Response> send_request(p2p::Connection& conn, const Request& request,
                            std::chrono::milliseconds deadline = kRequestDeadline);
// The same for a request already encoded with encode_message.
Task<Response> send_encoded_request(p2p::Connection& conn, std::string bytes,
                                    std::chrono::milliseconds deadline = kRequestDeadline);

// What a caller reports when the response is not the variant it expected.
AppError response_error(const Response& response);
Response error_response(ErrorCode code, std::string message);

// The shared peer context of the sync protocol handler.
struct SyncProtocol {
  std::string node_id;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<Vault> vault;
  std::function<void(bool data)> notify_change = [](bool) {};
  std::shared_ptr<SyncState> sync = std::make_shared<SyncState>();
  // The pairing offer and the clock it is judged on; none where no pairing is answered.
  Guarded<PairingSlot>* pairing = nullptr;
  std::shared_ptr<const MonotonicClock> clock = std::make_shared<MonotonicClock>();
};

// Only the node id.
std::string debug_text(const SyncProtocol& protocol);

}  // namespace spindlecrest::net
