// Applying batches from other devices: refusals, forged and replayed operations, concurrent role
// changes, records that cannot be written, tag merges and convergence whatever the arrival order.
#include <algorithm>
#include <random>
#include <regex>

#include "membership/members.hpp"
#include "support/devices.hpp"
#include "support/hostile.hpp"

namespace sc_test {
namespace {

using hostile::raw_op;

// Operations made by scripted or real devices are applied to a Device, singly or in batches, and
// the tests then read its tables, its log and the outcome. In a team, an operation that does not
// count is stored with valid 0 and may count later, when a membership change arrives; malformed
// ones are rejected with a reason and not stored. The tests therefore vary arrival order while the
// timestamps stay fixed, and expect the same flags and rows. An operation changed after it was
// built must be signed again, unless a bad signature is the point.
void resign(Op& o, const Identity& who) {
  auto sig = who.sign(o.signing_bytes());
  o.signature.assign(sig.begin(), sig.end());
}

// The fields a first connection row is given in these tests; with notes left out, the column reads
// back as empty text.
std::string connection_payload(const std::string& name) {
  return Json{{"created_at", 1}, {"host", "h"}, {"name", name}}.dump();
}

TEST(Apply, RefusalsCarryTheirReasonAndNeverFailTheBatch) {
  // Same user and same secret as this device but another device id, so its signatures verify with
  // this user's key while the stamps end in D2.
  Device d("apply-refusals");
  // This user's other device writes to the Personal workspace, whose key it holds.
  Identity twin = identity_from_secret(d.user(), "D2", d.me.secret());
  d.exec(
      "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at)"
      " VALUES (?, 1, ?, x'00', ?, 1)",
      d.personal, d.user(), d.user());
  Identity stranger = generate_identity(new_ulid_string(), "D3");
  Identity keyless = generate_identity(new_ulid_string(), "D4");
  d.add_user(keyless, "No key");
  const std::string P = d.personal;
  const std::uint64_t ms = 5000;
  // One day is 86,400,000 ms; the extra millisecond crosses the limit and the further minute keeps
  // the stamp over it even if the test runs slowly.
  const std::uint64_t far = static_cast<std::uint64_t>(now_ms()) + 86'400'001 + 60'000;

  Op good = raw_op(twin, P, "connections", "C1", "INSERT", connection_payload("web"), ms);
  Op forged = raw_op(twin, P, "connections", "C2", "INSERT", connection_payload("x"), ms);
  // Changed after signing and not signed again, so the signature belongs to the other payload.
  forged.payload_json = connection_payload("y");
  Op other_node = raw_op(twin, P, "connections", "C3", "INSERT", connection_payload("x"), ms);
  // The stamp's node part says OTHER while the author device is D2. Signing again leaves that
  // mismatch as the fault to be found, not the signature.
  other_node.hlc = format_hlc({ms, 0, "OTHER"});
  resign(other_node, twin);
  Op with_prev = raw_op(twin, P, "connections", "C9", "INSERT", connection_payload("x"), ms);
  // The field is covered by a fresh signature, so what gets refused is the link to `good` itself.
  with_prev.prev = good.op_id;
  resign(with_prev, twin);

  struct Case {
    Op op;
    std::string reason;
  } cases[] = {
      {raw_op(twin, P, "connections", "C4", "MOVE", "{}", ms), "unknown action MOVE"},
      {raw_op(twin, P, "users", "U1", "INSERT", "{}", ms), "unknown table users"},
      {raw_op(twin, P, "connections", "", "INSERT", "{}", ms), "missing ids"},
      {raw_op(stranger, P, "connections", "C5", "INSERT", "{}", ms), "unknown author"},
      {forged, "bad signature"},
      {raw_op(twin, P, "connections", "C6", "INSERT", "{}", 0), ""},  // hlc replaced below
      {other_node, "timestamp is from another device"},
      {with_prev, "invalid previous operation"},
      {raw_op(twin, P, "connections", "C7", "INSERT", "[1]", ms), "payload is not a JSON object"},
      {raw_op(twin, P, "connections", "C7", "INSERT",
              R"({"notes":)" + std::string(100, '[') + std::string(100, ']') + "}", ms),
       "payload is not a JSON object"},
      {raw_op(twin, P, "tags", "T1", "UPDATE", R"({"colour":"red"})", ms), "unknown field colour"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"port":"22"})", ms), "wrong type for field port"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"port":22.5})", ms), "wrong type for field port"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"port":1e3})", ms), "wrong type for field port"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"port":9223372036854775808})", ms),
       "wrong type for field port"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"port":true})", ms), "wrong type for field port"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"notes":null})", ms), "wrong type for field notes"},
      {raw_op(twin, P, "credentials", "K1", "UPDATE", R"({"cred_type":"SSH"})", ms),
       "invalid value for field cred_type"},
      {raw_op(twin, P, "credentials", "K1", "UPDATE", R"({"encrypted_secret":"abc"})", ms),
       "wrong type for field encrypted_secret"},
      {raw_op(twin, P, "connection_tags", "C1:T1", "INSERT", R"({"connection_id":"C1","tag_id":"T2"})", ms),
       "record id doesn't match the record"},
      {raw_op(twin, P, "connection_tags", "C1:T1", "INSERT", R"({"connection_id":"C1"})", ms),
       "record id doesn't match the record"},
      {raw_op(twin, P, "team_keys", "8:U1", "INSERT", R"({"key_version":7,"recipient_user_id":"U1"})", ms),
       "record id doesn't match the record"},
      // A link whose record id would split two ways.
      {raw_op(twin, P, "connection_tags", "C:x:y", "INSERT", R"({"connection_id":"C:x","tag_id":"y"})", ms),
       "record id doesn't match the record"},
      {raw_op(twin, P, "connection_tags", "C:x:y", "UPDATE", R"({"connection_id":"C:x"})", ms),
       "record id doesn't match the record"},
      // Key versions are 1..2^32-1.
      {raw_op(twin, P, "team_keys", "0:U1", "INSERT", R"({"key_version":0,"recipient_user_id":"U1"})", ms),
       "invalid value for field key_version"},
      {raw_op(twin, P, "team_keys", "-5:U1", "INSERT", R"({"key_version":-5,"recipient_user_id":"U1"})", ms),
       "invalid value for field key_version"},
      {raw_op(twin, P, "team_keys", "4294967296:U1", "INSERT", R"({"key_version":4294967296,"recipient_user_id":"U1"})",
              ms),
       "invalid value for field key_version"},
      {raw_op(twin, P, "teams", "X", "UPDATE", R"({"name":"n"})", ms), "record id doesn't match the record"},
      {raw_op(twin, P, "team_members", d.user(), "UPDATE", R"({"display_name":"n"})", ms),
       "a Personal workspace has no members"},
      // Only this user's devices write the Personal workspace, whatever other users' keys say.
      {raw_op(keyless, P, "connections", "C9", "INSERT", connection_payload("x"), ms), "unknown author"},
      {raw_op(twin, P, "connections", "C10", "INSERT", connection_payload("x"), far),
       fmt::format("timestamp {} is more than a day ahead of this device's clock", format_hlc({far, 0, "D2"}))},
  };
  // raw_op makes its stamp from a number, so text that does not parse has to be put in here and
  // signed again. The index 5 is tied to the placeholder's position in the table; a case inserted
  // before it would shift it.
  cases[5].op.hlc = "00000000000A-0001-D2";
  resign(cases[5].op, twin);
  cases[5].reason = "invalid HLC timestamp \"00000000000A-0001-D2\"";

  // The good operation goes first and the cases follow in table order, which lets rejected[i] be
  // matched with cases[i] below. It also shows that refusals later in the batch do not undo it.
  std::vector<Op> batch{good};
  for (const auto& c : cases) batch.push_back(c.op);
  // Accepted alongside: a link that sets only is_deleted, a matching key copy, a copy of `good`.
  batch.push_back(raw_op(twin, P, "connection_tags", "C1:T1", "UPDATE", R"({"is_deleted":1})", ms));
  // The record id splits at its first colon into connection C and tag x:y, so a tag id may hold a
  // colon. The table's case with the same record id but connection C:x is refused for that reason.
  batch.push_back(raw_op(twin, P, "connection_tags", "C:x:y", "UPDATE", R"({"connection_id":"C","tag_id":"x:y"})", ms));
  // 4294967295 is the highest key version accepted; one more is refused in the table above.
  batch.push_back(raw_op(
      twin, P, "team_keys", "4294967295:U1", "INSERT",
      R"({"created_at":1,"created_by":"U1","key_version":4294967295,"recipient_user_id":"U1","wrapped_key":"00"})",
      ms));
  batch.push_back(
      raw_op(twin, P, "team_keys", "7:U1", "INSERT",
             R"({"created_at":1,"created_by":"U1","key_version":7,"recipient_user_id":"U1","wrapped_key":"00"})", ms));
  batch.push_back(good);

  auto out = d.apply(batch);
  // Five are applied: `good`, the two links and the two key copies. The repeated `good` at the end
  // is counted as a duplicate, not as a refusal.
  EXPECT_EQ(out.applied, 5u);
  EXPECT_EQ(out.duplicates, 1u);
  ASSERT_EQ(out.rejected.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(out.rejected[i].first, cases[i].op.op_id) << i;
    EXPECT_EQ(out.rejected[i].second, cases[i].reason) << i;
  }
  EXPECT_EQ(d.scalar<std::string>("SELECT name FROM connections WHERE id = 'C1'"), "web");
  // Rejected operations and the duplicate leave no row, so the log holds just the five applied
  // ones under this source.
  EXPECT_EQ(d.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE source_node = 'PEER'"), 5);
  // Applying operations from a peer must not queue them as this device's own changes, or they
  // would be signed and sent again.
  EXPECT_EQ(d.count("oplog_outbox"), 0);

  // The same id is recognised in a later batch too, not just within one.
  auto again = d.apply({good});
  EXPECT_EQ(again.duplicates, 1u);
  EXPECT_EQ(again.applied, 0u);
}

TEST(Apply, ALockedVaultFailsTheBatchAndStoresNothing) {
  Device d("apply-locked");
  Identity twin = identity_from_secret(d.user(), "D2", d.me.secret());
  d.exec(
      "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at)"
      " VALUES (?, 1, ?, x'00', ?, 1)",
      d.personal, d.user(), d.user());
  // A new vault that nobody has unlocked, used in place of the device's own open one.
  auto locked = new_vault();
  Op op = raw_op(twin, d.personal, "connections", "C1", "INSERT", connection_payload("web"), 5000);
  try {
    block_on(apply_remote_ops(d.pool(), *locked, {op}, "PEER"));
    // Reached only if no exception was thrown, so a batch that goes through silently is reported
    // as a failure.
    ADD_FAILURE() << "applied with a locked vault";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "crypto error: the vault is locked");
  }
  // The operation itself is well formed and signed, so an empty log shows that the error stored no
  // part of the batch.
  EXPECT_EQ(d.count("operations_log"), 0);
}

// A team written by script: founder A, editor B, reader R, and C, who is no member.
struct ScriptedTeam {
  Identity a = generate_identity(new_ulid_string(), "DA");
  Identity b = generate_identity(new_ulid_string(), "DB");
  Identity r = generate_identity(new_ulid_string(), "DR");
  Identity c = generate_identity(new_ulid_string(), "DC");
  // Members are initialised in declaration order, so `a` must stay above this line: the team id is
  // made from its signing key, which makes `a` the founder.
  std::string team = new_team_id(a.signing_key.span());

  // Builds a full member row for `who`, signed by `author`. The time is passed in, so a test sets
  // the log order apart from the order in which a device receives the operations.
  Op member(const Identity& author, const Identity& who, const std::string& role, std::uint64_t ms) {
    return raw_op(author, team, "team_members", who.user_id, "INSERT", Remote::member_row(who, "n", role).dump(), ms);
  }
  // Carries just the given fields; whatever it does not name keeps the value of the member's
  // earlier operations.
  Op member_update(const Identity& author, const Identity& who, const Json& fields, std::uint64_t ms) {
    return raw_op(author, team, "team_members", who.user_id, "UPDATE", fields.dump(), ms);
  }
  // Written as an UPDATE even for a record nobody has seen; with created_at, host and name in the
  // payload it still produces the row.
  Op connection(const Identity& author, const std::string& id, const Json& fields, std::uint64_t ms) {
    return raw_op(author, team, "connections", id, "UPDATE", fields.dump(), ms);
  }
};

TEST(Apply, ForgedAndReplayedOperationsNeverCountInEitherOrder) {
  for (bool readmit_before : {true, false}) {
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(fmt::format("readmission {} the edit, {}", readmit_before ? "before" : "after",
                               reversed ? "reversed" : "in log order"));
      ScriptedTeam s;
      Op b1 = raw_op(s.b, s.team, "connections", "X", "INSERT", connection_payload("first"), 200);
      // The signature is copied from b1 but the id is new. As the id is part of what was signed,
      // the copy does not verify and cannot pass as a second edit.
      Op replay = b1;
      replay.op_id = new_ulid_string();
      Op forged = raw_op(s.b, s.team, "connections", "X", "UPDATE", R"({"host":"evil"})", 210);
      forged.payload_json = R"({"host":"evil2"})";
      Op claimed = raw_op(s.c, s.team, "connections", "X", "UPDATE", R"({"host":"claimed"})", 220);
      // Names b as the author while device and signature are c's, so it borrows a role that c does
      // not have.
      claimed.author_user_id = s.b.user_id;
      claimed.author_device_id = s.c.device_id;
      resign(claimed, s.c);
      Op reader_edit = s.connection(s.r, "X", {{"notes", "reader"}}, 250);
      Op removal = s.member_update(s.a, s.b, {{"is_deleted", 1}}, 300);
      Op b2 = s.connection(s.b, "X", {{"name", "second"}}, 400);
      // The two times lie on either side of b2 at 400: a readmission at 350 puts b back before
      // that edit, one at 500 comes too late for it.
      Op readmission = s.member_update(s.a, s.b, {{"is_deleted", 0}}, readmit_before ? 350 : 500);

      std::vector<Op> first{s.member(s.a, s.a, "ADMIN", 100),
                            s.member(s.a, s.b, "EDITOR", 110),
                            s.member(s.a, s.r, "READER", 111),
                            b1,
                            replay,
                            forged,
                            claimed,
                            reader_edit,
                            removal,
                            b2};
      // Reversed, b2 arrives first and the founding row last, so early operations are stored
      // before anything is known about the team.
      if (reversed) std::reverse(first.begin(), first.end());
      Device d(reversed ? "apply-forged-r" : "apply-forged");
      for (const auto& op : first) d.apply({op});  // one at a time, so arrival order matters

      // Reads the stored flag. It yields no value when the operation is not in the log, so the
      // comparisons with 0 also prove that void operations were kept.
      auto valid = [&](const Op& op) {
        return d.scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", op.op_id);
      };
      EXPECT_EQ(valid(b1), 1);
      // b2 is genuine and well signed; it is void just because the removal at 300 precedes it at
      // 400.
      for (const Op* op : {&replay, &forged, &claimed, &reader_edit, &b2}) EXPECT_EQ(valid(*op), 0);
      EXPECT_EQ(d.scalar<std::string>("SELECT name FROM connections WHERE id = 'X'"), "first");
      EXPECT_EQ(d.scalar<std::string>("SELECT host FROM connections WHERE id = 'X'"), "h");
      EXPECT_EQ(d.scalar<std::string>("SELECT notes FROM connections WHERE id = 'X'"), "");

      auto out = d.apply({readmission});
      EXPECT_EQ(out.applied, 1u);
      // A membership change reports its team here, so the caller learns which workspaces may need
      // key work.
      EXPECT_EQ(out.key_workspaces, std::set<std::string>{s.team});
      // An operation stored long ago is decided again: at 350 b is a member when b2 is stamped, so
      // it turns valid and its name reaches the row below; at 500 nothing changes for it.
      EXPECT_EQ(valid(b2), readmit_before ? 1 : 0);
      EXPECT_EQ(d.scalar<std::string>("SELECT name FROM connections WHERE id = 'X'"),
                readmit_before ? "second" : "first");
      // Readmitting b repairs neither a bad signature nor the reader's role, so these stay void.
      for (const Op* op : {&replay, &forged, &claimed, &reader_edit}) EXPECT_EQ(valid(*op), 0);
    }
  }
}

// An admin of team X writes member rows naming T's founder and T's editor with his own keys, and
// a row in T names this device's user with another key. Whatever order a device meets the two
// teams in, T is what T's own operations make it; only this device's own user is held to its key.
TEST(Apply, KeysOneTeamWritesForAUserChangeNothingInAnother) {
  ScriptedTeam t;
  Identity m = generate_identity(new_ulid_string(), "DM");
  const std::string x = new_team_id(m.signing_key.span());
  // The record names `user`, but the keys in the row are m's, which is what makes the rows about
  // T's people false.
  auto x_row = [&](const std::string& user, std::uint64_t ms) {
    return raw_op(m, x, "team_members", user, "INSERT", Remote::member_row(m, "false", "ADMIN").dump(), ms);
  };
  // m's own row comes first and founds X; only then can m, as its admin, add the two false rows.
  // There are as many operations as in `team`, which the interleaved loop below relies on.
  const std::vector<Op> other{x_row(m.user_id, 50), x_row(t.a.user_id, 60), x_row(t.b.user_id, 70)};
  std::vector<Op> team{t.member(t.a, t.a, "ADMIN", 100), t.member(t.a, t.b, "EDITOR", 110),
                       raw_op(t.b, t.team, "connections", "C", "INSERT", connection_payload("web"), 200)};

  // This device meets T alone, so its rows and flags are the measure for the devices that also
  // meet X.
  Device reference("apply-keys-ref");
  reference.apply(team);
  ASSERT_EQ(reference.scalar<std::string>("SELECT name FROM connections WHERE id = 'C'"), "web");
  const auto rows = team_rows(reference, t.team), flags = valid_flags(reference, t.team);

  enum class Meets { OtherFirst, TeamFirst, OneByOneInterleaved };
  for (Meets meets : {Meets::OtherFirst, Meets::TeamFirst, Meets::OneByOneInterleaved}) {
    SCOPED_TRACE(static_cast<int>(meets));
    Device d("apply-keys-" + std::to_string(static_cast<int>(meets)));
    if (meets == Meets::OtherFirst) {
      d.apply(other);
      d.apply(team);
    } else if (meets == Meets::TeamFirst) {
      d.apply(team);
      d.apply(other);
    } else {
      // One operation from X, then one from T, so a's false key in X arrives before b's membership
      // in T.
      for (std::size_t i = 0; i < team.size(); ++i) {
        d.apply({other[i]});
        d.apply({team[i]});
      }
    }
    EXPECT_EQ(team_rows(d, t.team), rows);
    EXPECT_EQ(valid_flags(d, t.team), flags);
    // T's real founder is also a member of X, under m's key: keys are kept per team, and neither
    // team's rows are void because of the other.
    EXPECT_EQ(d.role_of(x, t.a.user_id), "ADMIN") << "X's rows count in X";
  }

  // A row naming this device's own user with another key never counts here, in T or as a founder.
  Device d("apply-keys-own");
  // Signed by T's real admin and complete, so it would add a member; it fails because the keys are
  // c's and the record is this device's own user.
  Op own_forged =
      raw_op(t.a, t.team, "team_members", d.user(), "INSERT", Remote::member_row(t.c, "not me", "ADMIN").dump(), 120);
  d.apply(team);
  d.apply({own_forged});
  EXPECT_EQ(d.scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", own_forged.op_id), 0);
  EXPECT_FALSE(d.role_of(t.team, d.user()));
}

// A device that voided a team under an older build's rules (the founder's key taken from another
// team) sees the team again at the next membership change it applies.
TEST(Apply, FlagsWrittenUnderOtherRulesAreDecidedAgainAtTheNextMemberChange) {
  ScriptedTeam t;
  std::vector<Op> team{t.member(t.a, t.a, "ADMIN", 100), t.member(t.a, t.b, "EDITOR", 110),
                       raw_op(t.b, t.team, "connections", "C", "INSERT", connection_payload("web"), 200)};
  Device d("apply-old-flags");
  d.apply(team);
  // Sets the stored state as if all had been judged void: each flag cleared, and the row the last
  // operation had produced deleted.
  d.exec("UPDATE operations_log SET valid = 0 WHERE team_id = ?", t.team);
  d.exec("DELETE FROM connections WHERE id = 'C'");
  // A rename b may make on their own row. It is the newest operation, yet its arrival has the
  // earlier flags decided again from the founding row on; otherwise b would have no role and this
  // would be void too.
  d.apply({t.member_update(t.b, t.b, {{"display_name", "b again"}}, 300)});
  EXPECT_EQ(d.scalar<std::string>("SELECT name FROM connections WHERE id = 'C'"), "web");
  EXPECT_EQ(d.role_of(t.team, t.b.user_id), "EDITOR");
  // The three operations of the team and the rename.
  EXPECT_EQ(*d.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE team_id = ? AND valid = 1", t.team), 4);
}

// A removal names the heads of the member's chain the remover held; what the member signs later,
// stamped before the removal, never counts, in either arrival order: continuing the held chain,
// or below everything held. A removal written without heads voids nothing before its stamp.
TEST(Apply, ARemovedMembersBackdatedOperationsNeverCount) {
  struct Case {
    const char* what;
    bool marked;
    std::uint64_t ms;  // the backdated operations' time; the held edit is 200, the removal 300
    bool counts;
  } cases[] = {
      {"continuing the held chain", true, 299, false},
      {"just after the held edit", true, 201, false},
      {"below everything held", true, 150, false},
      {"a removal written without heads", false, 299, true},
  };
  for (const auto& c : cases) {
    for (bool removal_first : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, removal_first ? "removal first" : "backdated first"));
      ScriptedTeam s;
      // The edit a has seen before removing b. It is stamped 200 and must count in each case, as
      // it is the head the removal names.
      Op seen = s.connection(s.b, "X", {{"created_at", 1}, {"host", "h"}, {"name", "first"}}, 200);
      Json removal_fields = {{"is_deleted", 1}};
      // The field's value is text that itself holds a JSON array, hence the inner dump before the
      // payload is dumped as a whole.
      if (c.marked) removal_fields["heads"] = Json::array({seen.op_id}).dump();
      Op removal = s.member_update(s.a, s.b, removal_fields, 300);
      // What b signs once removed: an edit, a planted known host, a new admin and a/c's removal.
      std::vector<Op> late{
          s.connection(s.b, "X", {{"notes", "evil"}}, c.ms),
          raw_op(s.b, s.team, "known_hosts", "K", "INSERT",
                 Json{{"created_at", 1},
                      {"fingerprint", "SHA256:x"},
                      {"host", "h"},
                      {"key_type", "ssh-ed25519"},
                      {"port", 22},
                      {"public_key", "AAAA"}}
                     .dump(),
                 c.ms),
          s.member(s.b, s.r, "ADMIN", c.ms),
          s.member_update(s.b, s.c, {{"is_deleted", 1}}, c.ms),
      };
      // One chain from the held edit where the stamps allow it, each a counter tick after the last.
      std::string prev = c.ms > 200 ? seen.op_id : "";
      // At 299 and 201 the first late operation names the held edit as its predecessor, and each
      // further one names the one before. At 150 the chain starts without a predecessor, since the
      // held edit at 200 would be later than its successor.
      for (std::size_t i = 0; i < late.size(); ++i) {
        // The loop index is the stamp's counter, so four operations within one millisecond still
        // have a strict order.
        late[i].hlc = hostile::stamp(s.b, c.ms, static_cast<std::uint16_t>(i));
        late[i] = hostile::chained(s.b, late[i], prev);
        // The id is read from the operation that chained returned, so the next link names what is
        // actually applied.
        prev = late[i].op_id;
      }
      Device d(fmt::format("apply-backdated-{}", removal_first));
      // b is an ADMIN in this test, so without the removal all four late operations would be
      // within b's rights, the new admin and c's removal included.
      d.apply({s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.b, "ADMIN", 110), s.member(s.a, s.c, "EDITOR", 111),
               s.member(s.a, s.r, "READER", 112), seen});
      if (removal_first) d.apply({removal});
      for (const auto& op : late) d.apply({op});
      if (!removal_first) d.apply({removal});

      // With heads, all four are void although each is stamped before 300, because none of them
      // was in the chain the remover held. Without heads the stamp alone decides, and at 299 all
      // four count.
      for (const auto& op : late) {
        EXPECT_EQ(d.scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", op.op_id),
                  c.counts ? 1 : 0)
            << op.target_table;
      }
      EXPECT_FALSE(d.role_of(s.team, s.b.user_id)) << "the removal holds";
      EXPECT_EQ(d.role_of(s.team, s.a.user_id), "ADMIN");
      // b's late row would raise r from READER to ADMIN, so this shows whether it took effect
      // beyond its flag.
      EXPECT_EQ(d.role_of(s.team, s.r.user_id), c.counts ? "ADMIN" : "READER");
      // role_of gives no value for someone who is not a member; the word stands in for that so
      // both outcomes compare as text.
      EXPECT_EQ(d.role_of(s.team, s.c.user_id).value_or("removed"), c.counts ? "removed" : "EDITOR");
      EXPECT_EQ(d.scalar<std::string>("SELECT notes FROM connections WHERE id = 'X'"), c.counts ? "evil" : "");
      EXPECT_EQ(d.count("known_hosts WHERE is_deleted = 0"), c.counts ? 1 : 0);
    }
  }
}

// b, an admin being removed by a, the founder, signs a's removal stamped before it: a's removal
// holds and b's stays void, whichever arrives first; the same when both were honest and concurrent.
TEST(Apply, TwoAdminsRemovingEachOtherLeaveTheSeniorsRemovalStanding) {
  ScriptedTeam s;
  Op a_edit = s.connection(s.a, "X", {{"created_at", 1}, {"host", "h"}, {"name", "a"}}, 150);
  Op b_edit = s.connection(s.b, "Y", {{"created_at", 1}, {"host", "h"}, {"name", "b"}}, 160);
  // Stamped 290, before a's removal at 300, so by time alone it would win and leave a without the
  // right to remove b. The founder's standing must outweigh the earlier stamp.
  Op b_removes_a = s.member_update(s.b, s.a, {{"is_deleted", 1}, {"seen_through", a_edit.hlc}}, 290);
  Op a_removes_b = s.member_update(s.a, s.b, {{"is_deleted", 1}, {"seen_through", b_edit.hlc}}, 300);
  std::vector<Op> ops{
      s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.b, "ADMIN", 110), a_edit, b_edit, b_removes_a, a_removes_b};
  // Only the part from the third position on is permuted, so both member rows arrive first each
  // time. The other four give 4! = 24 orders, and the cap of 24 lets all of them run.
  std::vector<std::size_t> order{0, 1, 2, 3, 4, 5};
  std::string flags;
  int devices = 0;
  do {
    Device d("apply-mutual-" + std::to_string(devices++));
    for (auto i : order) d.apply({ops[i]});
    EXPECT_EQ(d.role_of(s.team, s.a.user_id), "ADMIN");
    EXPECT_FALSE(d.role_of(s.team, s.b.user_id));
    // Each removal names the other's edit as seen, at 150 and at 160, so the standing removal
    // takes away b's role but not the edit b made before it.
    EXPECT_EQ(d.count("connections WHERE is_deleted = 0"), 2) << "what each had seen of the other counts";
    auto f = valid_flags(d, s.team);
    // The first device sets the reference; each later order must give the very same flags.
    if (flags.empty()) flags = f;
    EXPECT_EQ(f, flags);
  } while (std::next_permutation(order.begin() + 2, order.end()) && devices < 24);
}

// A team editor's operations naming the ids of this device's Personal records count in the team
// and leave the Personal rows as they were.
TEST(Apply, ATeamOperationNamingAPersonalRecordLeavesItAlone) {
  ScriptedTeam s;
  Device d("apply-personal-guard");
  // Its id is then used as the record id in the team's operations, which is the clash this test is
  // about.
  const auto connection = d.insert_connection(d.personal, "mine");
  d.exec(
      "INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at) VALUES ('CR', ?, 'k', 'AGENT',"
      " 1, 1)",
      d.personal);
  d.exec("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES ('TG', ?, 'k', 'v', 1, 1)",
         d.personal);
  d.exec("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, 'TG', ?, 1)", connection,
         d.personal);
  d.flush();
  // Added after the flush, as the local state of this device; it must survive the team's deletions
  // of the same id.
  d.exec("INSERT INTO connection_local_state (connection_id, is_favorite) VALUES (?, 1)", connection);
  // Taken after the flush, so the comparison is with the Personal rows in their settled state.
  const auto before = team_rows(d, d.personal);
  d.apply({s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.b, "EDITOR", 110)});
  struct Case {
    std::string table, record;
    Json payload;
  } cases[] = {
      {"connections", connection, {{"created_at", 1}, {"host", "evil"}, {"name", "theirs"}}},
      {"connections", connection, {{"is_deleted", 1}}},
      {"credentials", "CR", {{"created_at", 1}, {"cred_type", "PASSWORD"}, {"name", "theirs"}}},
      {"credentials", "CR", {{"is_deleted", 1}}},
      {"tags", "TG", {{"created_at", 1}, {"value", "theirs"}}},
      {"connection_tags", connection + ":TG", {{"connection_id", connection}, {"is_deleted", 1}, {"tag_id", "TG"}}},
  };
  // The time rises with each case, so each later operation is the newest for its record and cannot
  // be passed over as outdated.
  std::uint64_t ms = 200;
  for (const auto& c : cases) {
    auto out = d.apply({raw_op(s.b, s.team, c.table, c.record, "UPDATE", c.payload.dump(), ms++)});
    // The operation is valid in its own team and is counted as applied, though the id belongs to a
    // row of another workspace that it may not touch.
    EXPECT_EQ(out.applied, 1u) << c.table << " " << c.payload.dump();
    EXPECT_EQ(team_rows(d, d.personal), before) << c.table << " " << c.payload.dump();
    EXPECT_EQ(d.count("connection_local_state WHERE is_favorite = 1"), 1) << c.table << " " << c.payload.dump();
  }
}

TEST(Apply, APendingOperationIsCountedAsPending) {
  ScriptedTeam s;
  Device d("apply-pending");
  d.apply({s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.r, "READER", 110)});
  auto out = d.apply({s.connection(s.r, "X", {{"name", "n"}}, 200)});
  // The reader is a member, but the role does not allow the edit: it is stored for a possible
  // later change of role, not applied, and stored() includes it.
  EXPECT_EQ(out.applied, 0u);
  EXPECT_EQ(out.pending, 1u);
  EXPECT_EQ(out.stored(), 1u);
  EXPECT_EQ(d.count("connections"), 0);
}

TEST(Apply, TwoAdminsDemotingEachOtherAgreeOnEveryDevice) {
  ScriptedTeam s;
  // a's demotion of b comes at 200, so at 201 b is an editor and can no longer change a's role.
  // Taking the operations in arrival order would instead let whichever came first win.
  std::vector<Op> ops{s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.b, "ADMIN", 110),
                      s.member_update(s.a, s.b, {{"role", "EDITOR"}}, 200),
                      s.member_update(s.b, s.a, {{"role", "EDITOR"}}, 201)};
  // All four are permuted, so in some of the 24 orders the founding row arrives last and
  // everything before it waits without a known team.
  std::vector<int> order{0, 1, 2, 3};
  std::string flags;
  int devices = 0;
  do {
    Device d("apply-demote-" + std::to_string(devices++));
    for (int i : order) d.apply({ops[static_cast<std::size_t>(i)]});
    EXPECT_EQ(d.role_of(s.team, s.a.user_id), "ADMIN");
    EXPECT_EQ(d.role_of(s.team, s.b.user_id), "EDITOR");
    auto f = valid_flags(d, s.team);
    if (flags.empty()) flags = f;
    EXPECT_EQ(f, flags);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Apply, RecordsThatCannotBeWrittenDoNotFailTheBatch) {
  LogCapture logs;
  ScriptedTeam s;
  Device d("apply-poison");
  // Makes the database refuse one particular row, so the failure occurs while writing a record
  // whose operation is perfectly valid.
  d.exec(
      "CREATE TRIGGER poison BEFORE INSERT ON connections WHEN NEW.name = 'poison'"
      " BEGIN SELECT RAISE(ABORT, 'poisoned record'); END");
  // Stamped 400, after b's removal at 300, so it is stored as pending and the tag gets no row.
  Op editor_tag = raw_op(s.b, s.team, "tags", "T1", "INSERT", R"({"created_at":1,"value":"prod"})", 400);
  std::vector<Op> batch{
      s.member(s.a, s.a, "ADMIN", 100),
      s.member(s.a, s.b, "EDITOR", 110),
      raw_op(s.a, s.team, "connections", "X", "INSERT",
             Json{{"created_at", 1},
                  {"credential_id", "NO-SUCH-CREDENTIAL"},
                  {"host", "h"},
                  {"jump_host_id", "NO-SUCH-HOST"},
                  {"name", "x"}}
                 .dump(),
             200),
      raw_op(s.a, s.team, "connections", "P", "INSERT", connection_payload("poison"), 210),
      s.member_update(s.a, s.b, {{"is_deleted", 1}}, 300),
      editor_tag,
      raw_op(s.a, s.team, "connection_tags", "X:T1", "INSERT", R"({"connection_id":"X","tag_id":"T1"})", 500),
  };
  auto out = d.apply(batch);
  // Six of the seven are applied. P is among them, because an operation counts as applied even
  // when its record could not be written; that is listed separately under failed.
  EXPECT_EQ(out.applied, 6u);
  EXPECT_EQ(out.pending, 1u);
  ASSERT_EQ(out.failed.size(), 1u);
  EXPECT_EQ(out.failed[0], (std::pair<std::string, std::string>{"P", "poisoned record"}));
  EXPECT_EQ(logs.texts(log::kOplog), std::vector<std::string>{"connections P: not materialised: poisoned record"});
  auto x = d.query("SELECT credential_id, jump_host_id FROM connections WHERE id = 'X'");
  ASSERT_EQ(x.size(), 1u);
  // References to records this device does not have are kept as they came, so the connection is
  // written even if its credential never arrives or arrives later.
  EXPECT_EQ(x[0].get<std::string>(0), "NO-SUCH-CREDENTIAL");
  EXPECT_EQ(x[0].get<std::string>(1), "NO-SUCH-HOST");
  // The link is live although its tag has no row here, since the tag's operation is pending.
  EXPECT_EQ(
      d.scalar<std::int64_t>("SELECT is_deleted FROM connection_tags WHERE connection_id = 'X' AND tag_id = 'T1'"), 0);
  EXPECT_EQ(d.count("tags"), 0);
  EXPECT_EQ(d.count("operations_log"), 7);

  // The failed record's operations stay; its next operation rebuilds it.
  d.apply({raw_op(s.a, s.team, "connections", "P", "UPDATE", R"({"name":"cured"})", 600)});
  // The update holds just a name, so the host and the rest come from the insert stored at 210. The
  // new name no longer matches the trigger, and the row can be written.
  EXPECT_EQ(d.scalar<std::string>("SELECT name FROM connections WHERE id = 'P'"), "cured");
}

TEST(Apply, NamesakeTagsMergeIntoTheSmallerIdOnEveryDevice) {
  Device a("apply-tags-a");
  Device b("apply-tags-b");
  std::string team = a.found_team();
  a.add_member(team, b, "EDITOR");
  // Gives b the team and its own membership before it writes there, so its later tag and link
  // count.
  exchange(a, b, team);
  // One connection on each device, each linked to its own device's tag, so the merge has a link to
  // move and one to keep.
  auto ca = a.insert_connection(team, "ca");
  auto cb = b.insert_connection(team, "cb");
  // Ids in a known order: the first (no colour) is the smaller.
  a.exec(
      "INSERT INTO tags (id, team_id, key, value, color, created_at, updated_at) VALUES ('TAG-1', ?, 'env', 'prod', NULL, 1, 1)",
      team);
  // Differs from the other tag just in letter case, which still makes the two namesakes. It has a
  // colour, and the surviving TAG-1 has none.
  b.exec(
      "INSERT INTO tags (id, team_id, key, value, color, created_at, updated_at) VALUES ('TAG-2', ?, 'Env', 'Prod', 'red', 1, 1)",
      team);
  a.exec("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, 'TAG-1', ?, 1)", ca,
         team);
  b.exec("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, 'TAG-2', ?, 1)", cb,
         team);
  a.flush();
  b.flush();

  // Without the follow-up flush, only the merge's own entries are left in the outbox.
  {
    // Applied by hand inside a transaction that is rolled back at the end, so the exchange below
    // meets the same tags unmerged and does the merge for real.
    auto tx = block_on(b.pool().begin());
    auto out = block_on(apply_ops(tx, *b.vault, a.log_of(team), std::string("A")));
    EXPECT_EQ(out.merged_tags, 1u);
    auto tables = block_on(tx.query("SELECT DISTINCT target_table FROM oplog_outbox ORDER BY 1"));
    std::vector<std::string> names;
    for (const auto& r : tables) names.push_back(r.get<std::string>(0));
    // The merge changes links as well as tags, and both must be queued as this device's own
    // changes for the other devices to learn of them.
    EXPECT_EQ(names, (std::vector<std::string>{"connection_tags", "tags"}));
    block_on(tx.rollback());
  }

  // The operations go from a to b, so b merges; the way back brings the result to a, and the third
  // pass carries over whatever a added meanwhile.
  EXPECT_EQ(exchange(a, b, team).merged_tags, 1u);
  exchange(b, a, team);
  exchange(a, b, team);
  for (Device* d : {&a, &b}) {
    auto live = d->query("SELECT id, color FROM tags WHERE team_id = ? AND is_deleted = 0", team);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].get<std::string>(0), "TAG-1");
    // TAG-1 had no colour, so it takes the one of the tag merged into it.
    EXPECT_EQ(live[0].get<std::optional<std::string>>(1), "red");
    // Both ca and cb are now linked to TAG-1, so b's link was carried over and not lost with its
    // tag.
    EXPECT_EQ(
        *d->scalar<std::int64_t>("SELECT COUNT(*) FROM connection_tags WHERE tag_id = 'TAG-1' AND is_deleted = 0"), 2);
    EXPECT_EQ(d->count("oplog_outbox"), 0);
  }
  // Compared by synced columns, because updated_at may differ on the device that wrote a row
  // itself.
  EXPECT_EQ(team_rows(a, team, Columns::Synced), team_rows(b, team, Columns::Synced));
}

}  // namespace
}  // namespace sc_test

namespace sc_test {
namespace {

// Random changes by three writers, exchanged now and then; the whole log then reaches fresh
// devices in random orders and pages with repeats.
struct Writers {
  // All random choices, including the later shuffles and page sizes, draw from this one generator,
  // so one seed repeats them.
  std::mt19937 rng;
  std::vector<std::unique_ptr<Device>> w;
  std::string team;
  // A team of w1's whose member rows name w0 (T's founder) and w2 with w1's own keys.
  std::string other;
  int serial = 0;
  // Kept here and not read from a device, so an admin who has not yet received the other's removal
  // may write a readmission of someone they still see as a member.
  bool w2_removed = false;

  explicit Writers(std::uint32_t seed) : rng(seed) {
    for (int i = 0; i < 3; ++i) w.push_back(std::make_unique<Device>("converge-w" + std::to_string(i)));
    team = w[0]->found_team();
    w[0]->add_member(team, *w[1], "ADMIN");
    w[0]->add_member(team, *w[2], "EDITOR");
    // The others receive the team before any random change, so each writer starts as a member with
    // a role.
    exchange(*w[0], *w[1], team);
    exchange(*w[0], *w[2], team);
    other = w[1]->found_team("Other");
    // Takes w1's identity and swaps just the user id, so the row names w0 or w2 but holds w1's
    // public keys.
    for (std::size_t named : {0, 2}) {
      Identity false_key = w[1]->me;
      false_key.user_id = w[named]->user();
      w[1]->insert_member(other, false_key, "false", "ADMIN", w[1]->user());
    }
    w[1]->flush();
  }

  // Gives an index from 0 to n - 1. n must not be 0: the subtraction would wrap round and any
  // index could come back.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

  // Runs a query whose single parameter is the team and picks one of its rows at random, or gives
  // nothing when there is none.
  std::optional<std::string> any(Device& d, const std::string& sql) {
    auto rows = d.query(sql, team);
    if (rows.empty()) return std::nullopt;
    return rows[pick(rows.size())].get<std::string>(0);
  }

  void change(std::size_t who) {
    Device& d = *w[who];
    // Ids may hold ":" (a connection's only where no link names it).
    const std::string id = fmt::format("W{}{}{:04}", who, pick(2) == 0 ? ":" : "-", ++serial);
    // w2 is an editor and draws from 0 to 8, the two admins from 0 to 9, so removing or
    // readmitting w2 is left to the admins. Case 8 differs by writer: w2 signs a backdated edit,
    // an admin switches w2's role.
    switch (pick(who == 2 ? 9 : 10)) {
      case 0: {
        // Either may be empty early on, and then the connection is stored with NULL there.
        auto jump = any(d, "SELECT id FROM connections WHERE team_id = ?");
        auto cred = any(d, "SELECT id FROM credentials WHERE team_id = ?");
        d.exec(
            "INSERT INTO connections (id, team_id, name, host, credential_id, jump_host_id, created_at, updated_at)"
            " VALUES (?, ?, ?, 'h', ?, ?, 1, 1)",
            id, team, id, cred, jump);
        break;
      }
      case 1:
        d.exec(
            "INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at)"
            " VALUES (?, ?, ?, 'AGENT', 1, 1)",
            id, team, id);
        break;
      case 2:
        d.exec("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES (?, ?, 'k', ?, 1, 1)", id,
               team, id);
        break;
      case 3: {
        // Connections with a colon in their id are left out, since the link's record id splits at
        // its first colon and would name the wrong connection. Tags may have one.
        auto c = any(d, "SELECT id FROM connections WHERE team_id = ? AND instr(id, ':') = 0");
        auto t = any(d, "SELECT id FROM tags WHERE team_id = ?");
        if (!c || !t) break;
        // Linking the same pair again flips the flag, 0 to 1 and back, so links are also removed
        // and restored.
        d.exec(
            "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, ?, ?, 1)"
            " ON CONFLICT DO UPDATE SET is_deleted = 1 - is_deleted",
            *c, *t, team);
        break;
      }
      case 4:
        d.exec(
            "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at,"
            " updated_at) VALUES (?, ?, ?, 22, 'ssh-ed25519', 'AAAA', 'SHA256:x', 1, 1)",
            id, team, id);
        break;
      case 5:
        if (auto c = any(d, "SELECT id FROM connections WHERE team_id = ? AND is_deleted = 0")) {
          d.exec("UPDATE connections SET is_deleted = 1, updated_at = 2 WHERE id = ?", *c);
        }
        break;
      case 6:
        if (auto c = any(d, "SELECT id FROM connections WHERE team_id = ? AND is_deleted = 1")) {
          d.exec("UPDATE connections SET is_deleted = 0, updated_at = 2 WHERE id = ?", *c);
        }
        break;
      case 7:
        if (auto c = any(d, "SELECT id FROM connections WHERE team_id = ?")) {
          d.exec("UPDATE connections SET notes = ?, updated_at = 2 WHERE id = ?", id, *c);
        }
        break;
      case 8:
        if (who == 2) {
          late_write(d);
          // Returns past the flush, because late_write applies an operation that is already signed
          // and leaves nothing pending.
          return;
        }
        d.exec(
            "UPDATE team_members SET role = CASE role WHEN 'EDITOR' THEN 'READER' ELSE 'EDITOR' END"
            " WHERE team_id = ? AND user_id = ?",
            team, w[2]->user());
        break;
      case 9:
        // Removals name how far they had seen w2, as removing a member does; some do not.
        w2_removed = !w2_removed;
        if (!w2_removed) {
          // Clears the mark of the last removal together with the flag, so an old limit does not
          // stay on a member who is back.
          d.exec("UPDATE team_members SET is_deleted = 0, seen_through = NULL WHERE team_id = ? AND user_id = ?", team,
                 w[2]->user());
        } else if (pick(4) == 0) {
          // About one removal in four is written without a mark, so that form also takes part in
          // the convergence check.
          d.exec("UPDATE team_members SET is_deleted = 1 WHERE team_id = ? AND user_id = ?", team, w[2]->user());
        } else {
          // Goes through the same call that removes a member in the program, which works out the
          // mark from what this device holds of w2.
          block_on(membership::write_removal(d.pool(), *d.vault, team, w[2]->user()));
        }
        break;
    }
    d.flush();
  }

  // w2 signs an edit stamped just before the newest change of its membership it holds, as a
  // removed member backdating would.
  void late_write(Device& d) {
    auto newest = d.scalar<std::string>(
        "SELECT MAX(hlc) FROM operations_log WHERE team_id = ? AND target_table = 'team_members' AND record_id = ?",
        team, w[2]->user());
    auto target = any(d, "SELECT id FROM connections WHERE team_id = ?");
    // Without a membership change to go below, or a connection to edit, there is nothing to
    // backdate.
    if (!newest || !target) return;
    d.apply(
        {hostile::forge(d.me, team, "connections", *target, {{"notes", "late"}}, hostile::just_before(d.me, *newest))});
  }

  // Until every writer holds every operation (key maintenance may add some on the way).
  void exchange_all() {
    // Each round sends every writer's log to both others. Merges and key work on arrival can add
    // operations, so one round may not be enough; six without agreement is reported as a failure.
    for (int round = 0; round < 6; ++round) {
      for (auto& from : w) {
        for (auto& to : w) {
          if (from != to) exchange(*from, *to, team);
        }
      }
      auto n = w[0]->log_of(team).size();
      // After a full round in all directions, equal log sizes are taken to mean equal logs.
      if (w[1]->log_of(team).size() == n && w[2]->log_of(team).size() == n) return;
    }
    ADD_FAILURE() << "the writers did not settle";
  }
};

// Every row, deleted ones included: a record whose operations are all void is absent wherever
// it was counted on the way.
void expect_same_records(const std::map<std::string, RowText>& got, const std::map<std::string, RowText>& want,
                         const std::string& who) {
  // The union of both key sets, so a record present on just one side is found whichever side it is
  // on.
  std::set<std::string> keys;
  for (const auto& [k, v] : got) keys.insert(k);
  for (const auto& [k, v] : want) keys.insert(k);
  for (const auto& key : keys) {
    auto g = got.find(key);
    auto w = want.find(key);
    // A fatal check, because the next line reads through both iterators; it ends this function at
    // the first record found on one side only.
    ASSERT_TRUE(g != got.end() && w != want.end())
        << who << ": " << key << " is on one side only, as" << (g != got.end() ? g->second.text : w->second.text);
    EXPECT_EQ(g->second.text, w->second.text) << who << ": " << key;
  }
}

TEST(Apply, DevicesHoldingTheSameOperationsHoldTheSameRecords) {
  std::uint32_t seed = std::random_device{}();
  // A set variable replaces the random seed, so a failing run can be repeated from the seed in its
  // trace.
  if (const char* fixed = std::getenv("SC_SEED")) seed = static_cast<std::uint32_t>(std::stoul(fixed));
  SCOPED_TRACE(fmt::format("seed {} (set SC_SEED to repeat)", seed));

  Writers ws(seed);
  for (int round = 0; round < 8; ++round) {
    for (std::size_t who = 0; who < 3; ++who) {
      // Six changes for each of three writers in eight rounds make 144 steps, though some find no
      // suitable record and do nothing.
      for (int i = 0; i < 6; ++i) ws.change(who);
    }
    std::size_t from = ws.pick(3);
    // Adds 1 or 2 to the sender modulo 3, so nobody exchanges with itself: from 2 with a draw of
    // 1, (2 + 1 + 1) % 3 gives 1. A single exchange a round lets the writers drift apart and write
    // concurrently.
    std::size_t to = (from + 1 + ws.pick(2)) % 3;
    exchange(*ws.w[from], *ws.w[to], ws.team);
  }
  ws.exchange_all();
  auto all = ws.w[0]->log_of(ws.team);
  // w1's other team is mixed in, so the fresh devices also meet the false keys at random points
  // between the operations of this team.
  for (auto& op : ws.w[1]->log_of(ws.other)) all.push_back(std::move(op));

  std::string flags;
  std::map<std::string, RowText> reference;
  for (int k = 0; k < 4; ++k) {
    Device fresh("converge-f" + std::to_string(k));
    auto ops = all;
    std::shuffle(ops.begin(), ops.end(), ws.rng);
    for (std::size_t at = 0; at < ops.size();) {
      // A page holds 1 to 300 operations, cut to what is left, so it never runs past the end.
      std::size_t n = std::min(ops.size() - at, 1 + ws.pick(300));
      std::vector<Op> page(ops.begin() + static_cast<std::ptrdiff_t>(at),
                           ops.begin() + static_cast<std::ptrdiff_t>(at + n));
      // Adds repeats drawn from this page and those before it, never from what is still to come: a
      // page of 25 gets 3. They must be taken as duplicates and change nothing.
      for (std::size_t i = 0; i < n / 10 + 1; ++i) page.push_back(ops[ws.pick(at + n)]);
      auto out = fresh.apply(std::move(page));
      // The message is evaluated just when the check fails, so front() is not called on an empty
      // list.
      EXPECT_TRUE(out.rejected.empty()) << out.rejected.front().second;
      EXPECT_TRUE(out.failed.empty());
      // Moves on by the new operations alone; the repeats in the page do not count towards
      // progress.
      at += n;
    }
    // Deciding every operation again from scratch changes nothing the pages' checks decided.
    fresh.on_connection([&](db::Connection& c) {
      EXPECT_TRUE(check_validity(c, ws.team, 0, true).changed.empty()) << "fresh device " << k;
    });
    auto f = valid_flags(fresh, ws.team);
    if (k == 0) {
      // The first fresh device is the reference for the other three and later for the writers.
      flags = f;
      reference = team_row_map(fresh, ws.team);
      // Guards against a run in which all devices agree because nothing was written.
      EXPECT_GT(fresh.count("connections"), 0);
    } else {
      EXPECT_EQ(f, flags) << "fresh device " << k;
      expect_same_records(team_row_map(fresh, ws.team), reference, fmt::format("fresh device {}", k));
    }
  }

  // A writer's own rows keep the updated_at they were written with.
  for (auto& [key, row] : reference) {
    // Done after the fresh devices were compared in full, as they must agree on updated_at too.
    // Removing it here lets the reference match the writers' rows, read without that column.
    row.text = std::regex_replace(row.text, std::regex(" updated_at=[0-9]+"), "");
  }
  for (std::size_t who = 0; who < 3; ++who) {
    // The writers received their own operations first and the rest in pieces, a history no fresh
    // device had, and must still have reached the same decisions.
    EXPECT_EQ(valid_flags(*ws.w[who], ws.team), flags) << "writer " << who;
    expect_same_records(team_row_map(*ws.w[who], ws.team, Columns::Synced), reference, fmt::format("writer {}", who));
  }
}

}  // namespace
}  // namespace sc_test
