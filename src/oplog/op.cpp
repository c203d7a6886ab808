/*
 * Converts an operation to the bytes its author signs and to its JSON wire form and back. A
 * verifier rebuilds the signed bytes from the fields it received, so field order, length prefixes
 * and labels must be identical on both sides. The wire form takes two steps: Op to WireOp turns
 * the signature into hex, and WireOp to JSON pairs keys with members by position.
 */
#include "oplog/op.hpp"

#include <fmt/format.h>

#include <iterator>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "crypto/crypto.hpp"
#include "oplog/team_id.hpp"

namespace spindlecrest::oplog {

namespace {

// The length prefix makes field boundaries part of what is signed: "ab" then "c" gives other bytes
// than "a" then "bc". "ab" itself becomes 00 00 00 02 61 62.
void append_field(std::vector<std::uint8_t>& out, std::string_view field) {
  auto size = static_cast<std::uint32_t>(field.size());
  out.push_back(static_cast<std::uint8_t>(size >> 24));
  out.push_back(static_cast<std::uint8_t>(size >> 16));
  out.push_back(static_cast<std::uint8_t>(size >> 8));
  out.push_back(static_cast<std::uint8_t>(size));
  out.insert(out.end(), field.begin(), field.end());
}

// The value arrays in to_json and from_json follow this order. Moving a key here without moving
// its value there would swap fields silently, as they are all strings.
constexpr const char* kWireKeys[] = {"opId", "teamId",       "targetTable",    "recordId",  "action", "payloadJson",
                                     "hlc",  "authorUserId", "authorDeviceId", "signature", "prev"};
constexpr std::size_t kWireFields = std::size(kWireKeys);

}  // namespace

std::vector<std::uint8_t> Op::signing_bytes() const {
  // The workspace id alone decides both the label and whether prev is signed, so signer and
  // verifier reach the same choice without a version field.
  const bool chained = is_shared_team(team_id);
  const std::string_view label = chained ? kChainedOpSigningLabel : kOpSigningLabel;
  std::vector<std::uint8_t> out;
  // Ten prefixes of four bytes cover the eight fields in the loop, prev and the payload. Outside
  // shared workspaces prev is not written, so a little capacity stays unused.
  out.reserve(label.size() + 1 + 10 * 4 + op_id.size() + team_id.size() + target_table.size() + record_id.size() +
              action.size() + hlc.size() + author_user_id.size() + author_device_id.size() + prev.size() +
              payload_json.size());
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0);
  // This order is part of the signature format; changing it would make existing signatures fail.
  for (const std::string* field :
       {&op_id, &team_id, &target_table, &record_id, &action, &hlc, &author_user_id, &author_device_id}) {
    append_field(out, *field);
  }
  if (chained) append_field(out, prev);
  append_field(out, payload_json);
  return out;
}

bool verify_op(const Op& op, std::span<const std::uint8_t> public_key) {
  return verify_ed25519(public_key, op.signing_bytes(), op.signature);
}

WireOp op_to_wire(const Op& op) {
  return WireOp{op.op_id, op.team_id,        op.target_table,     op.record_id,         op.action, op.payload_json,
                op.hlc,   op.author_user_id, op.author_device_id, to_hex(op.signature), op.prev};
}

Op op_from_wire(const WireOp& wire) {
  auto signature = from_hex(wire.signature);
  return Op{wire.op_id,
            wire.team_id,
            wire.target_table,
            wire.record_id,
            wire.action,
            wire.payload_json,
            wire.hlc,
            wire.author_user_id,
            wire.author_device_id,
            signature ? std::move(*signature) : std::vector<std::uint8_t>{},
            wire.prev};
}

std::vector<Op> ops_from_wire(const std::vector<WireOp>& wire) {
  std::vector<Op> out;
  out.reserve(wire.size());
  for (const auto& w : wire) out.push_back(op_from_wire(w));
  return out;
}

// Must stay in step with to_json: a field added there and not here makes the result too small. The
// eleven members start from 12 bytes, two braces and ten commas.
std::size_t wire_size(const Op& op) {
  // Braces, a comma between members, and per member its quoted key and a colon.
  std::size_t size = 2 + kWireFields - 1;
  for (const char* key : kWireKeys) size += json_string_size(key) + 1;
  for (const std::string* field : {&op.op_id, &op.team_id, &op.target_table, &op.record_id, &op.action,
                                   &op.payload_json, &op.hlc, &op.author_user_id, &op.author_device_id, &op.prev}) {
    size += json_string_size(*field);
  }
  // The signature is two quotes and two hex digits per byte, with nothing to escape: 64 bytes take
  // 130.
  return size + 2 + 2 * op.signature.size();
}

void to_json(Json& json, const WireOp& w) {
  json = Json::object();
  const std::string* values[] = {&w.op_id,        &w.team_id, &w.target_table,   &w.record_id,        &w.action,
                                 &w.payload_json, &w.hlc,     &w.author_user_id, &w.author_device_id, &w.signature,
                                 &w.prev};
  for (std::size_t i = 0; i < kWireFields; ++i) json[kWireKeys[i]] = *values[i];
}

// Members are assigned as they are read, so after a throw the target may be partly filled and
// should be discarded.
void from_json(const Json& json, WireOp& w) {
  if (!json.is_object()) throw AppError::json("an operation must be a JSON object");
  std::string* values[] = {&w.op_id, &w.team_id,        &w.target_table,     &w.record_id, &w.action, &w.payload_json,
                           &w.hlc,   &w.author_user_id, &w.author_device_id, &w.signature, &w.prev};
  for (std::size_t i = 0; i < kWireFields; ++i) {
    auto it = json.find(kWireKeys[i]);
    // The pointer comparison singles out prev and must come before the general missing-key check.
    // Clearing matters when the target already held a value. A prev that is present but not a
    // string still fails below.
    if (it == json.end() && values[i] == &w.prev) {
      w.prev.clear();
      continue;
    }
    if (it == json.end()) throw AppError::json(fmt::format("missing field `{}`", kWireKeys[i]));
    if (!it->is_string())
      throw AppError::json(fmt::format("invalid type for field `{}`: expected a string", kWireKeys[i]));
    *values[i] = it->get<std::string>();
  }
}

}  // namespace spindlecrest::oplog
