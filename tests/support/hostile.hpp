// A device that signs what it likes: operations written by hand as any identity, stamped with any
// clock, the way a hostile member, a removed one or an admin of another team would send them.
// Nothing here goes through an outbox or an access check.
#pragma once

#include <string>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/ulid.hpp"
#include "oplog/hlc.hpp"
#include "oplog/op.hpp"
#include "vault/identity.hpp"

namespace sc_test::hostile {

using namespace spindlecrest;

// A timestamp of the identity's device.
inline std::string stamp(const Identity& as, std::uint64_t ms, std::uint16_t counter = 0) {
  return oplog::format_hlc({ms, counter, as.device_id});
}

// One millisecond before `hlc` (any device's), on the identity's device: a backdated operation.
inline std::string just_before(const Identity& as, const std::string& hlc) {
  return stamp(as, oplog::parse_hlc(hlc).ms - 1);
}

// Signed by `who` at (ms, counter) of its device, with the payload text and action exactly as given.
inline oplog::Op raw_op(const Identity& who, const std::string& team, const std::string& table,
                        const std::string& record, const std::string& action, const std::string& payload,
                        std::uint64_t ms, std::uint16_t counter = 0) {
  oplog::Op o;
  o.op_id = new_ulid_string();
  o.team_id = team;
  o.target_table = table;
  o.record_id = record;
  o.action = action;
  o.payload_json = payload;
  o.hlc = stamp(who, ms, counter);
  o.author_user_id = who.user_id;
  o.author_device_id = who.device_id;
  auto sig = who.sign(o.signing_bytes());
  o.signature.assign(sig.begin(), sig.end());
  return o;
}

// The operation naming `prev` as its device's previous one, signed again by `as`.
inline oplog::Op chained(const Identity& as, oplog::Op op, const std::string& prev) {
  op.prev = prev;
  auto sig = as.sign(op.signing_bytes());
  op.signature.assign(sig.begin(), sig.end());
  return op;
}

// Signed by `as` with the given clock; DELETE when the payload sets is_deleted to 1.
inline oplog::Op forge(const Identity& as, const std::string& team, const std::string& table, const std::string& record,
                       const Json& payload, const std::string& hlc) {
  oplog::Op op;
  op.op_id = new_ulid_string();
  op.team_id = team;
  op.target_table = table;
  op.record_id = record;
  auto del = payload.find("is_deleted");
  op.action = del != payload.end() && *del == 1 ? "DELETE" : "UPDATE";
  op.payload_json = payload.dump();
  op.hlc = hlc;
  op.author_user_id = as.user_id;
  op.author_device_id = as.device_id;
  auto signature = as.sign(op.signing_bytes());
  op.signature.assign(signature.begin(), signature.end());
  return op;
}

// A whole member row for `user_id` carrying the keys of `keys` (which may be someone else's).
inline Json member_row(const Identity& keys, const std::string& name, const std::string& role,
                       const std::string& added_by) {
  return {{"display_name", name},
          {"role", role},
          {"ed25519_pubkey", to_hex_upper(keys.signing_key.span())},
          {"x25519_pubkey", to_hex_upper(keys.encryption_key.span())},
          {"added_by", added_by},
          {"created_at", 1},
          {"is_deleted", 0}};
}

// A connection row, the smallest record a writer can plant.
inline Json connection_row(const std::string& name, const std::string& host) {
  return {{"name", name}, {"host", host}, {"created_at", 1}, {"is_deleted", 0}};
}

// A link naming the connection and tag as given; its record id joins them with ":".
inline oplog::Op link(const Identity& as, const std::string& team, const std::string& connection_id,
                      const std::string& tag_id, const std::string& hlc) {
  return forge(as, team, "connection_tags", connection_id + ":" + tag_id,
               {{"connection_id", connection_id}, {"tag_id", tag_id}, {"is_deleted", 0}}, hlc);
}

// A key copy for `recipient` with any version and any bytes.
inline oplog::Op key_copy(const Identity& as, const std::string& team, std::int64_t version,
                          const std::string& recipient, const std::string& wrapped_hex, const std::string& hlc) {
  return forge(as, team, "team_keys", std::to_string(version) + ":" + recipient,
               {{"key_version", version},
                {"recipient_user_id", recipient},
                {"wrapped_key", wrapped_hex},
                {"created_by", as.user_id},
                {"created_at", 1}},
               hlc);
}

}  // namespace sc_test::hostile
