/*
 * Checks the bytes an operation is signed over, its JSON form on the wire, the founder tag inside
 * team ids and the registry of synced tables, all without a database. fixed_op builds a Personal
 * operation from constants, and shared_op turns it into a chained one by changing team_id and
 * setting prev. The signing tests take such an operation, sign it with a constant seed, change one
 * thing in a copy and verify again. The team id decides the signed form: one with a founder tag
 * brings in another label and prev. The expected hex, lengths and JSON prefix are worked out from
 * these constants, so a change to either helper has to be carried into them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "crypto/crypto.hpp"
#include "oplog/op.hpp"
#include "oplog/tables.hpp"
#include "oplog/team_id.hpp"

namespace spindlecrest::oplog {
namespace {

// Leaves signature and prev unset. The op_id has 26 characters, and the tamper test overwrites the
// last of them, at index 25.
Op fixed_op() {
  Op op;
  op.op_id = "01HZX00000000000000000OP01";
  op.team_id = "T1";
  op.target_table = "connections";
  op.record_id = "C1";
  op.action = "UPDATE";
  op.payload_json = R"({"notes":"hi"})";
  op.hlc = "018bcfe56800-0001-D1";
  op.author_user_id = "U1";
  op.author_device_id = "D1";
  return op;
}

// A constant fill gives the same key pair on each run, and another fill value stands for another
// signer.
Ed25519Seed seed_of(std::uint8_t fill) {
  Ed25519Seed seed;
  seed.key.bytes.fill(fill);
  return seed;
}

// Signs the fields as they are at the call, so it must come after the last intended change.
// Calling it again replaces the old signature, which is not part of the signed bytes.
void sign(Op& op, const Ed25519Seed& seed) {
  auto sig = ed25519_sign(seed, op.signing_bytes());
  op.signature.assign(sig.begin(), sig.end());
}

TEST(Op, GoldenSigningBytes) {
  // Label, a zero byte, then length-prefixed fields with payload_json last.
  EXPECT_EQ(to_hex(fixed_op().signing_bytes()),
            "6369646a68677161627071782f656b2f6536000000001a3031485a5830303030303030303030303030303030304f50303100"
            "00000254310000000b636f6e6e656374696f6e7300000002433100000006555044415445000000143031386263666535363830"
            "302d303030312d44310000000255310000000244310000000e7b226e6f746573223a226869227d");
  Op op = fixed_op();
  op.signature.assign(64, 7);
  EXPECT_EQ(op.signing_bytes(), fixed_op().signing_bytes()) << "the signature is not signed";
}

// The constant key gives a constant tag, so the team id is the same 59 characters each time: 26, a
// dot and 32 hex digits.
Op shared_op() {
  std::array<std::uint8_t, 32> ones{};
  ones.fill(0x01);
  Op op = fixed_op();
  op.team_id = "01HZX00000000000000000TEAM." + founder_tag(ones);
  op.prev = "01HZX00000000000000000OP00";
  return op;
}

TEST(Op, GoldenSigningBytesOfASharedWorkspace) {
  // The chained label, and prev between author_device_id and payload_json.
  const std::string hex = to_hex(shared_op().signing_bytes());
  // These 38 digits are 18 label bytes and the zero byte. The label differs from the Personal one
  // in its last byte, so bytes signed in one form cannot equal bytes signed in the other.
  EXPECT_EQ(hex.substr(0, 38), "6369646a68677161627071782f656b2f653700");
  EXPECT_NE(
      hex.find("0000001a3031485a5830303030303030303030303030303030304f5030300000000e7b226e6f746573223a226869227d"),
      std::string::npos);
  // The label with its zero byte, ten prefixes of four bytes, then the field lengths in signing
  // order: 227 bytes, or 454 hex digits. A field added to or dropped from the signed text changes
  // this sum.
  EXPECT_EQ(hex.size(), 2 * (19 + 10 * 4 + 26 + 59 + 11 + 2 + 6 + 20 + 2 + 2 + 26 + 14));
}

TEST(Op, VerifyRefusesEveryTamperedField) {
  const auto seed = seed_of(0x11);
  const auto key = ed25519_public_key(seed);
  Op good = fixed_op();
  sign(good, seed);
  // The untouched operation has to verify first, or the refusals below would prove nothing.
  ASSERT_TRUE(verify_op(good, key.span()));

  // Each entry makes one change to a signed operation. The one that alters only the spacing still
  // parses to the same JSON, which shows that the stored text is signed and not its parsed value.
  // Signatures of the wrong length have to be refused, not cause an error.
  const std::vector<std::pair<const char*, std::function<void(Op&)>>> tampers = {
      {"op_id", [](Op& o) { o.op_id[25] = '2'; }},
      {"team_id", [](Op& o) { o.team_id = "T2"; }},
      {"target_table", [](Op& o) { o.target_table = "tags"; }},
      {"record_id", [](Op& o) { o.record_id = "C2"; }},
      {"action", [](Op& o) { o.action = "DELETE"; }},
      {"payload value", [](Op& o) { o.payload_json = R"({"notes":"ho"})"; }},
      {"payload spacing", [](Op& o) { o.payload_json = R"({"notes": "hi"})"; }},
      {"hlc", [](Op& o) { o.hlc = "018bcfe56800-0002-D1"; }},
      {"author_user_id", [](Op& o) { o.author_user_id = "U2"; }},
      {"author_device_id", [](Op& o) { o.author_device_id = "D2"; }},
      {"signature bit", [](Op& o) { o.signature[10] ^= 1; }},
      {"63-byte signature", [](Op& o) { o.signature.pop_back(); }},
      {"empty signature", [](Op& o) { o.signature.clear(); }},
      // Moving bytes between adjacent fields keeps the concatenation but not the lengths.
      {"field boundary",
       [](Op& o) {
         // "T1c" and "onnections" join to the same text as "T1" and "connections", but the
         // prefixes change from 2 and 11 to 3 and 10.
         o.team_id = "T1c";
         o.target_table = "onnections";
       }},
  };
  for (const auto& [name, change] : tampers) {
    // A fresh copy for each entry, so that one change cannot hide the effect of the next.
    Op op = good;
    change(op);
    EXPECT_FALSE(verify_op(op, key.span())) << name;
  }
  EXPECT_FALSE(verify_op(good, ed25519_public_key(seed_of(0x22)).span())) << "another key";

  // A shared workspace's operation signs its prev; a Personal workspace's signs none.
  Op chained = shared_op();
  sign(chained, seed);
  ASSERT_TRUE(verify_op(chained, key.span()));
  // One value removes the link and the other names a different operation. The team id keeps its
  // tag in both cases, so prev is still part of the signed bytes.
  for (const char* prev : {"", "01HZX00000000000000000OP02"}) {
    Op op = chained;
    op.prev = prev;
    EXPECT_FALSE(verify_op(op, key.span())) << "prev " << prev;
  }
  Op personal = good;
  // T1 has no founder tag, so setting prev leaves the signed bytes as they were; the signature
  // says nothing about a prev on such an operation.
  personal.prev = "01HZX00000000000000000OP02";
  EXPECT_EQ(personal.signing_bytes(), good.signing_bytes());
  EXPECT_FALSE(verify_op(good, key.span().first(31))) << "31-byte key";

  // Key order is part of the signed text as well.
  Op two = fixed_op();
  // Both texts hold the same object and have the same length. A payload must therefore be stored
  // and passed on exactly as it was signed, since writing it out again in another key order breaks
  // the signature.
  two.payload_json = R"({"host":"h","notes":"hi"})";
  sign(two, seed);
  two.payload_json = R"({"notes":"hi","host":"h"})";
  EXPECT_FALSE(verify_op(two, key.span()));
}

TEST(Op, WireConversion) {
  Op op = fixed_op();
  sign(op, seed_of(3));
  WireOp wire = op_to_wire(op);
  EXPECT_EQ(wire.signature.size(), 128u);
  EXPECT_EQ(wire.signature, to_hex(op.signature));
  EXPECT_EQ(wire.payload_json, op.payload_json);
  EXPECT_EQ(op_from_wire(wire), op);

  WireOp upper = wire;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(op_from_wire(upper).signature, op.signature);

  // Text that is not hex, an odd number of digits and no text at all each give an empty signature
  // and no exception. verify_op refuses an empty signature, so such an operation fails there.
  for (const char* bad : {"zz", "abc", ""}) {
    WireOp w = wire;
    w.signature = bad;
    EXPECT_TRUE(op_from_wire(w).signature.empty()) << bad;
  }

  Json json = wire;
  EXPECT_EQ(json.dump().substr(0, 45), R"({"opId":"01HZX00000000000000000OP01","teamId")");
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"opId", "teamId", "targetTable", "recordId", "action", "payloadJson", "hlc",
                                            "authorUserId", "authorDeviceId", "signature", "prev"}));
  EXPECT_EQ(json.get<WireOp>(), wire);
  // wire_size must equal the length of the real JSON text. The quotes inside payload_json are
  // escaped there, so adding up the field lengths would come out too small.
  EXPECT_EQ(wire_size(op), json.dump().size());
  Op with_prev = shared_op();
  sign(with_prev, seed_of(3));
  EXPECT_EQ(op_from_wire(Json(op_to_wire(with_prev)).get<WireOp>()), with_prev);
  EXPECT_EQ(wire_size(with_prev), Json(op_to_wire(with_prev)).dump().size());
  // Older builds send no prev: it reads as empty; one of another type is refused.
  Json older = wire;
  older.erase("prev");
  EXPECT_EQ(older.get<WireOp>(), wire);
  older["prev"] = 5;
  EXPECT_THROW(older.get<WireOp>(), AppError);
  // Unlike prev, hlc has no fallback value, so an operation without it cannot be read.
  json.erase("hlc");
  EXPECT_THROW(json.get<WireOp>(), AppError);

  // The list keeps its order, and the second entry, made from the upper-case signature, still
  // equals the original operation.
  auto list = ops_from_wire({wire, upper});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], op);
}

TEST(FounderTag, KnownVectorAndTeamIds) {
  std::array<std::uint8_t, 32> ones{};
  ones.fill(0x01);
  EXPECT_EQ(founder_tag(ones), "f52472e7f770d57d6894a38f28f48a9f");
  EXPECT_EQ(founder_tag(ones), founder_tag(ones));

  std::string id = new_team_id(ones);
  // The 26 characters before the dot are new on each call, so only the length and the tag can be
  // compared.
  ASSERT_EQ(id.size(), 26u + 1 + 32);
  EXPECT_EQ(founder_tag_of_team(id), "f52472e7f770d57d6894a38f28f48a9f");
  EXPECT_TRUE(is_shared_team(id));

  const std::string ulid = "01HZX00000000000000000TEAM";
  const std::string tag = "f52472e7f770d57d6894a38f28f48a9f";
  std::string upper = tag;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In turn: no dot, upper-case digits, 31 digits, 33 digits, a second dot in front, a dot in
  // place of the 17th digit, and nothing after the dot. The sixth has the right length of 32, so
  // checking the length alone would let it through.
  const std::string none[] = {ulid,
                              ulid + "." + upper,
                              ulid + "." + tag.substr(1),
                              ulid + "." + tag + "0",
                              ulid + ".." + tag,
                              ulid + "." + tag.substr(0, 16) + "." + tag.substr(17),
                              ulid + "."};
  for (const auto& text : none) EXPECT_FALSE(founder_tag_of_team(text)) << text;
  // Only the text after the first "." matters.
  EXPECT_EQ(founder_tag_of_team("x." + tag), tag);
}

TEST(Tables, RegistryOrderAndLookup) {
  std::vector<std::string_view> names;
  for (const auto& t : tables()) names.push_back(t.name);
  // The order is part of the check: credentials come before connections, which can name one, and
  // connections and tags come before connection_tags, which joins them.
  EXPECT_EQ(names, (std::vector<std::string_view>{"teams", "credentials", "connections", "tags", "connection_tags",
                                                  "known_hosts", "team_members", "team_keys"}));
  // The lookup is by exact, case-sensitive name, and the log itself is not a synced table.
  EXPECT_EQ(find_table("Teams"), nullptr);
  EXPECT_EQ(find_table("operations_log"), nullptr);
  const SyncedTable* c = find_table("connections");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->columns.size(), 10u);
  const SyncedColumn* port = c->column("port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->kind, ColumnKind::IntegerDefault);
  EXPECT_EQ(port->default_integer, 22);
  EXPECT_EQ(c->column("port_forwards")->default_text, "[]");
  // updated_at does not travel in operations; a rebuild sets it from the newest clock of the
  // record.
  EXPECT_EQ(c->column("updated_at"), nullptr);
  EXPECT_EQ(find_table("team_keys")->column("is_deleted"), nullptr);
}

}  // namespace
}  // namespace spindlecrest::oplog
