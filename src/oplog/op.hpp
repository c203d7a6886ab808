// One signed operation of the log, its wire form and the bytes its author signs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace spindlecrest::oplog {

// Domain label of operation signatures (followed by one zero byte): Personal workspaces'.
inline constexpr std::string_view kOpSigningLabel = "cidjhgqabpqx/ek/e6";
// Shared workspaces' operations, which sign `prev` too. An operation of a shared workspace signed
// under the older label never verifies.
inline constexpr std::string_view kChainedOpSigningLabel = "cidjhgqabpqx/ek/e7";

struct Op {
  std::string op_id;
  std::string team_id;
  std::string target_table;
  std::string record_id;
  std::string action;  // "INSERT", "UPDATE" or "DELETE"
  // Signed as text: keep the exact characters that were written or received.
  std::string payload_json;
  std::string hlc;
  std::string author_user_id;
  std::string author_device_id;
  // 64 bytes; empty when a received signature was not hex.
  std::vector<std::uint8_t> signature;
  // Shared workspaces: the op id of the same device's previous operation there, empty for its
  // first. Always empty in a Personal workspace.
  std::string prev;

  // Label, zero byte, then each text field as u32 big-endian length and bytes, payload_json last;
  // in a shared workspace under the chained label, with prev after author_device_id.
  std::vector<std::uint8_t> signing_bytes() const;

  bool operator==(const Op&) const = default;
};

// A row of operations_log with its log position, whether it counts, and whether its chain is
// whole: `prev` is empty or names a held operation of the same device, stamped before it, whose
// chain is whole.
struct StoredOp {
  std::int64_t rowid = 0;
  bool valid = false;
  bool linked = false;
  Op op;
};

// Eleven texts; the signature as lower-case hex.
struct WireOp {
  std::string op_id;
  std::string team_id;
  std::string target_table;
  std::string record_id;
  std::string action;
  std::string payload_json;
  std::string hlc;
  std::string author_user_id;
  std::string author_device_id;
  std::string signature;
  std::string prev;

  bool operator==(const WireOp&) const = default;
};

inline std::vector<std::uint8_t> signing_bytes(const Op& op) { return op.signing_bytes(); }

// True only when the signature is the Ed25519 signature of the signing bytes under `public_key`.
bool verify_op(const Op& op, std::span<const std::uint8_t> public_key);

WireOp op_to_wire(const Op& op);
// Never fails: a signature that is not hex becomes empty, so the operation fails verification.
Op op_from_wire(const WireOp& wire);
std::vector<Op> ops_from_wire(const std::vector<WireOp>& wire);

// The bytes of to_json(op_to_wire(op)) once dumped compactly, escapes included, without building it.
std::size_t wire_size(const Op& op);

// JSON keys "opId", "teamId", "targetTable", "recordId", "action", "payloadJson", "hlc",
// "authorUserId", "authorDeviceId", "signature", "prev", in this order.
void to_json(Json& json, const WireOp& wire);
// Every key must be present as a string, but "prev", which reads as empty when absent (older
// builds do not send it); otherwise Json "...".
void from_json(const Json& json, WireOp& wire);

}  // namespace spindlecrest::oplog
