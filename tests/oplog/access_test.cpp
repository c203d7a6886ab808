// The access rules over scripted logs signed by several test identities; no database.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "crypto/crypto.hpp"
#include "oplog/access.hpp"
#include "oplog/hlc.hpp"
#include "oplog/team_id.hpp"

namespace spindlecrest::oplog {
namespace {

// Each test scripts a log in memory, one signed operation per call, then replays its membership
// rows and asks for each listed operation whether it counts. Script::add fills, stamps and signs
// an operation and returns a reference to the stored one, so a test can alter it or sign it again
// before asking. Nothing is decided until counts or replay is called, and both look at the whole
// script so far, including operations added after the ones asked about. Expected values stand in
// the order of the pointers passed.
struct Actor {
  std::string user;
  Ed25519Seed seed;
  Ed25519PublicKey ed;
  X25519PublicKey x;
};

// Both secrets are one repeated byte, fill for signing and fill + 100 for X25519, so an actor has
// the same keys on each run: ALICE uses 1 and 101. Keep fill at 155 or below, or the cast wraps
// round.
Actor actor(std::string user, std::uint8_t fill) {
  Actor a;
  a.user = std::move(user);
  a.seed.key.bytes.fill(fill);
  a.ed = ed25519_public_key(a.seed);
  X25519Secret xs;
  xs.key.bytes.fill(static_cast<std::uint8_t>(fill + 100));
  a.x = x25519_public_key(xs);
  return a;
}

// A log of one shared workspace; every operation gets the next timestamp unless one is given.
class Script {
 public:
  // The team id ends in a tag made from the founder's signing key, which is what ties the right to
  // found this workspace to that key.
  explicit Script(const Actor& founder) : team_("01HZXTEAM00000000000000000." + founder_tag(founder.ed.span())) {}
  const std::string& team() const { return team_; }

  // The default stamp is 1000 plus the running number, so the third operation gets 1003 and call
  // order is log order. A given hlc or op_id replaces the default but still uses up a number.
  Op& add(const Actor& by, std::string table, std::string record, Json payload, std::optional<std::string> hlc = {},
          std::optional<std::string> op_id = {}) {
    ++n_;
    Op op;
    op.op_id = op_id.value_or(fmt::format("OP{:04}", n_));
    op.team_id = team_;
    op.target_table = std::move(table);
    op.record_id = std::move(record);
    op.action = "UPDATE";
    op.payload_json = payload.dump();
    op.hlc = hlc.value_or(format_hlc({1000 + static_cast<std::uint64_t>(n_), 0, "DEV" + by.user}));
    op.author_user_id = by.user;
    op.author_device_id = "DEV" + by.user;
    // Signing comes last because signing_bytes() is taken from the filled operation; a field set
    // after this line would leave a signature that no longer matches.
    resign(op, by);
    ops_.push_back(std::move(op));
    return ops_.back();
  }
  // Signs the operation as it now stands and replaces the old signature. The author fields stay as
  // they were, so passing another actor yields an operation that names one user and carries
  // another's signature.
  static void resign(Op& op, const Actor& by) {
    auto sig = ed25519_sign(by.seed, op.signing_bytes());
    op.signature.assign(sig.begin(), sig.end());
  }

  // The founder's own first membership row.
  Op& found(const Actor& founder) { return add(founder, "team_members", founder.user, member_row(founder, "ADMIN")); }
  Op& add_member(const Actor& admin, const Actor& who, const char* role) {
    return add(admin, "team_members", who.user, member_row(who, role));
  }
  Op& edit(const Actor& by, const std::string& connection = "C1") {
    return add(by, "connections", connection, {{"notes", "by " + by.user}});
  }

  // A complete row as a new member needs it: name, both public keys, role, and is_deleted as an
  // integer. Tests that update a member pass just the fields they change.
  static Json member_row(const Actor& who, const char* role) {
    return {{"display_name", who.user},
            {"ed25519_pubkey", to_hex_upper(who.ed.span())},
            {"is_deleted", 0},
            {"role", role},
            {"x25519_pubkey", to_hex_upper(who.x.span())}};
  }

  // Only team_members rows go into the replay, in the order they were added. With `own` given,
  // rows naming that user are held to that key; without it no user is special.
  Membership replay(const std::optional<OwnKey>& own = std::nullopt) const {
    std::vector<Op> members;
    for (const auto& op : ops_) {
      if (op.target_table == "team_members") members.push_back(op);
    }
    return replay_membership(team_, members, own);
  }
  // Whether each listed operation counts, in order, on a device of `own`'s user.
  std::vector<bool> counts(const std::vector<const Op*>& which, const std::optional<OwnKey>& own = std::nullopt) const {
    // One replay serves the whole list, and each operation is then judged against the roles in
    // force at its own timestamp and id.
    Membership m = replay(own);
    std::vector<bool> out;
    for (const Op* op : which) out.push_back(op_counts(m, *op));
    return out;
  }

 private:
  std::string team_;
  int n_ = 0;
  // A deque, because push_back leaves references to its elements valid; with a vector, the
  // references that add hands out would dangle once it grew.
  std::deque<Op> ops_;
};

using V = std::vector<bool>;

// A different fill for each actor keeps their keys apart, so a signature by one does not verify as
// another's.
const Actor alice = actor("ALICE", 1), bob = actor("BOB", 2), carol = actor("CAROL", 3), mallory = actor("MALLORY", 4);

TEST(Access, FounderAndAdminsCount) {
  Script s(alice);
  auto& founded = s.found(alice);
  auto& edit = s.edit(alice);
  auto& add_bob = s.add_member(alice, bob, "EDITOR");
  auto& bob_edit = s.edit(bob, "C2");
  EXPECT_EQ(s.counts({&founded, &edit, &add_bob, &bob_edit}), (V{true, true, true, true}));
  Membership m = s.replay();
  EXPECT_EQ(role_as_of(m.members, "ALICE", "", ""), std::nullopt) << "nothing is before the start";
  // The founding row already gives its author the Admin role at its own position, which is how it
  // can count at all. An ordinary member's role starts after the row that adds them, as the next
  // check shows for BOB.
  EXPECT_EQ(role_as_of(m.members, "ALICE", founded.hlc, founded.op_id), Role::Admin);
  EXPECT_EQ(role_as_of(m.members, "BOB", add_bob.hlc, add_bob.op_id), std::nullopt);
  EXPECT_EQ(role_as_of(m.members, "BOB", bob_edit.hlc, bob_edit.op_id), Role::Editor);
  EXPECT_EQ(role_as_of(m.members, "NOBODY", bob_edit.hlc, bob_edit.op_id), std::nullopt);
}

TEST(Access, FakeFounderTagCountsNothing) {
  Script s(alice);
  // Mallory claims the workspace with her own key, whose tag is not the one in the id.
  auto& claim = s.found(mallory);
  auto& edit = s.edit(mallory);
  // With no valid founding row there is no admin, so this row is void as well and BOB does not
  // become a member through it.
  auto& add = s.add_member(mallory, bob, "ADMIN");
  EXPECT_EQ(s.counts({&claim, &edit, &add}), (V{false, false, false}));
  EXPECT_TRUE(s.replay().members.empty());

  // A founding row signed by someone else, or whose author is not its record, does not found it.
  Script forged(alice);
  auto& row = forged.found(alice);
  // The row still names ALICE as author and has the right record and keys; just the signature is
  // Mallory's.
  Script::resign(row, mallory);
  // Properly signed by ALICE, but the record is SOMEONE, so it cannot found the team, and with the
  // row above void nobody is admin to add a member either.
  auto& other = forged.add(alice, "team_members", "SOMEONE", Script::member_row(alice, "ADMIN"));
  EXPECT_EQ(forged.counts({&row, &other}), (V{false, false}));

  // On a device of the founder's user, only that user's own key founds it.
  Script known(alice);
  auto& founded = known.found(alice);
  // The row holds ALICE's real key while this device says its user ALICE has another one, so the
  // row is refused. In the third check the device belongs to MALLORY, and her key has no bearing
  // on a row about ALICE.
  EXPECT_EQ(known.counts({&founded}, OwnKey{"ALICE", mallory.ed.bytes}), (V{false}));
  EXPECT_EQ(known.counts({&founded}, OwnKey{"ALICE", alice.ed.bytes}), (V{true}));
  EXPECT_EQ(known.counts({&founded}, OwnKey{"MALLORY", mallory.ed.bytes}), (V{true}));
}

TEST(Access, MembersMayOnlyRenameThemselvesAndLeave) {
  Script s(alice);
  s.found(alice);
  s.add_member(alice, bob, "EDITOR");
  auto& rename = s.add(bob, "team_members", "BOB", {{"display_name", "Bobby"}});
  // One field a member may not set voids the whole operation: the new name, allowed by itself, is
  // dropped together with the role.
  auto& promote = s.add(bob, "team_members", "BOB", {{"display_name", "Boss"}, {"role", "ADMIN"}});
  auto& rename_other = s.add(bob, "team_members", "ALICE", {{"display_name", "Al"}});
  auto& key_change = s.add(bob, "team_members", "BOB", {{"ed25519_pubkey", to_hex(mallory.ed.span())}});
  auto& still_editor = s.edit(bob);
  // Void although BOB is still a member and the value changes nothing: a member may set is_deleted
  // to 1 on their own row, not to 0.
  auto& self_readmit = s.add(bob, "team_members", "BOB", {{"is_deleted", 0}});
  auto& leave = s.add(bob, "team_members", "BOB", {{"is_deleted", 1}});
  auto& after_leave = s.edit(bob);
  auto& come_back = s.add(bob, "team_members", "BOB", {{"is_deleted", 0}});
  auto& after_return = s.edit(bob);
  // Only the admin's row brings BOB back. It names no role, and his next edit still counts, so the
  // EDITOR role from before he left is kept.
  auto& readmit = s.add(alice, "team_members", "BOB", {{"is_deleted", 0}});
  auto& after_readmit = s.edit(bob);
  EXPECT_EQ(s.counts({&rename, &promote, &rename_other, &key_change, &still_editor, &self_readmit, &leave, &after_leave,
                      &come_back, &after_return, &readmit, &after_readmit}),
            (V{true, false, false, false, true, false, true, false, false, false, true, true}));
}

// A member's own leave carries the removal mark as the device writes it (the newest of their
// operations); no other row of theirs may name one.
TEST(Access, AMembersOwnLeaveMayCarryItsMark) {
  Script s(alice);
  s.found(alice);
  s.add_member(alice, bob, "READER");
  // A display_name change by the member would count without the mark; carrying seen_through is
  // what voids it.
  auto& marked_rename = s.add(bob, "team_members", "BOB", {{"display_name", "Bob"}, {"seen_through", "9"}});
  auto& leave = s.add(bob, "team_members", "BOB", {{"is_deleted", 1}, {"seen_through", ""}});
  EXPECT_EQ(s.counts({&marked_rename, &leave}), (V{false, true}));
}

TEST(Access, RolesDecideWhatCounts) {
  Script s(alice);
  s.found(alice);
  s.add_member(alice, bob, "READER");
  s.add_member(alice, carol, "EDITOR");
  auto& reader_edit = s.edit(bob);
  auto& editor_edit = s.edit(carol);
  auto& admin_edit = s.edit(alice);
  auto& stranger_edit = s.edit(mallory);
  // An editor may write connections but not the workspace's own row, which takes an admin.
  auto& editor_rename_team = s.add(carol, "teams", s.team(), {{"name", "Ours"}});
  auto& admin_rename_team = s.add(alice, "teams", s.team(), {{"name", "Ours"}});
  // Even an admin cannot turn a shared workspace into a personal one; the same field set to 0, as
  // in the next operation, counts.
  auto& make_personal = s.add(alice, "teams", s.team(), {{"is_personal", 1}});
  auto& keep_shared = s.add(alice, "teams", s.team(), {{"is_personal", 0}});
  auto& forged = s.edit(carol);
  // CAROL's role would let this edit count, so the signature alone decides.
  Script::resign(forged, mallory);
  EXPECT_EQ(s.counts({&reader_edit, &editor_edit, &admin_edit, &stranger_edit, &editor_rename_team, &admin_rename_team,
                      &make_personal, &keep_shared, &forged}),
            (V{false, true, true, false, false, true, false, true, false}));
  // Promoted, the reader's later edits count; the earlier one still does not.
  auto& promote = s.add(alice, "team_members", "BOB", {{"role", "EDITOR"}});
  // Stamped 1014, just after the promotion at 1013, while reader_edit sits at 1004 and is judged
  // by the READER role BOB had then.
  auto& promoted_edit = s.edit(bob);
  EXPECT_EQ(s.counts({&reader_edit, &promote, &promoted_edit}), (V{false, true, true}));
}

TEST(Access, AdminsCannotChangeRecordedKeys) {
  Script s(alice);
  s.found(alice);
  s.add_member(alice, bob, "EDITOR");
  auto& new_key = s.add(alice, "team_members", "BOB", {{"ed25519_pubkey", to_hex(mallory.ed.span())}});
  auto& new_x = s.add(alice, "team_members", "BOB", {{"x25519_pubkey", to_hex(mallory.x.span())}});
  // Repeating the recorded key is no change, so the role in the same payload counts. Member rows
  // write keys with to_hex_upper and this one uses to_hex, so the comparison does not depend on
  // the letter case of the hex.
  auto& same_key = s.add(alice, "team_members", "BOB", {{"ed25519_pubkey", to_hex(bob.ed.span())}, {"role", "READER"}});
  auto& bad_hex = s.add(alice, "team_members", "BOB", {{"ed25519_pubkey", "zz"}});
  auto& bad_role = s.add(alice, "team_members", "BOB", {{"role", "OWNER"}});
  auto& bad_flag = s.add(alice, "team_members", "BOB", {{"is_deleted", 2}});
  // Equal to 1 as a number but written as a fraction in JSON; the flag has to be an integer 0 or
  // 1.
  auto& frac_flag = s.add(alice, "team_members", "BOB", {{"is_deleted", 1.0}});
  Json nameless = Script::member_row(carol, "EDITOR");
  // CAROL is not a member yet, so her first row must be complete; one row lacks the name and the
  // next lacks the role, and neither adds her.
  nameless.erase("display_name");
  auto& add_nameless = s.add(alice, "team_members", "CAROL", nameless);
  auto& add_roleless = s.add(
      alice, "team_members", "CAROL",
      {{"display_name", "C"}, {"ed25519_pubkey", to_hex(carol.ed.span())}, {"x25519_pubkey", to_hex(carol.x.span())}});
  EXPECT_EQ(
      s.counts({&new_key, &new_x, &same_key, &bad_hex, &bad_role, &bad_flag, &frac_flag, &add_nameless, &add_roleless}),
      (V{false, false, true, false, false, false, false, false, false}));
  // Among the operations that name a key for BOB, the one that counted repeats his own, so the
  // replayed key is still the one he was added with.
  EXPECT_EQ(s.replay().members.at("BOB").ed25519, bob.ed.bytes);

  // Adding this device's own user with another key does not count here.
  Script t(alice);
  t.found(alice);
  auto& add_carol = t.add_member(alice, carol, "EDITOR");
  // The same signed row gets three answers: void where CAROL's own device knows another key, valid
  // where the key agrees, and valid where no own user is given.
  EXPECT_EQ(t.counts({&add_carol}, OwnKey{"CAROL", mallory.ed.bytes}), (V{false}));
  EXPECT_EQ(t.counts({&add_carol}, OwnKey{"CAROL", carol.ed.bytes}), (V{true}));
  EXPECT_EQ(t.counts({&add_carol}), (V{true}));
}

TEST(Access, WrappedKeysOnlyForLiveRecipients) {
  Script s(alice);
  s.found(alice);
  s.add_member(alice, bob, "EDITOR");
  s.add_member(alice, carol, "READER");
  // The record id is the key version, a colon and the recipient. An admin must write it and the
  // recipient must be a member at that time.
  auto& for_bob = s.add(alice, "team_keys", "7:BOB", {{"key_version", 7}});
  // CAROL is a live recipient here, so it is the author's EDITOR role that voids this one.
  auto& by_editor = s.add(bob, "team_keys", "7:CAROL", {{"key_version", 7}});
  auto& no_colon = s.add(alice, "team_keys", "7BOB", {{"key_version", 7}});
  auto& stranger = s.add(alice, "team_keys", "7:MALLORY", {{"key_version", 7}});
  s.add(alice, "team_members", "CAROL", {{"is_deleted", 1}});
  // CAROL was removed one stamp earlier, so a key wrapped for her no longer counts, even from an
  // admin.
  auto& for_removed = s.add(alice, "team_keys", "9:CAROL", {{"key_version", 9}});
  EXPECT_EQ(s.counts({&for_bob, &by_editor, &no_colon, &stranger, &for_removed}),
            (V{true, false, false, false, false}));
}

TEST(Access, TiesAtOneTimestampFallToTheOpId) {
  Script s(alice);
  s.found(alice);
  s.add_member(alice, bob, "EDITOR");
  const std::string t = format_hlc({5000, 0, "X"});
  // All three operations share one timestamp, so the text order OPB, OPC, OPD settles which came
  // first: this edit precedes the removal and counts, the one at OPD follows it and does not.
  auto& before = s.add(bob, "connections", "C1", {{"notes", "a"}}, t, "OPB");
  auto& removal = s.add(alice, "team_members", "BOB", {{"is_deleted", 1}}, t, "OPC");
  auto& after = s.add(bob, "connections", "C1", {{"notes", "b"}}, t, "OPD");
  EXPECT_EQ(s.counts({&before, &removal, &after}), (V{true, true, false}));
  Membership m = s.replay();
  // Asked at the removal's own position BOB is still Editor, since a row takes effect after its
  // own id; at OPD he has no role.
  EXPECT_EQ(role_as_of(m.members, "BOB", t, "OPC"), Role::Editor);
  EXPECT_EQ(role_as_of(m.members, "BOB", t, "OPD"), std::nullopt);
}

TEST(Access, PersonalWorkspacesHaveNoMembers) {
  Script s(alice);
  // A copy, not a reference, so the changes below leave the script's stored operation alone.
  Op op = s.found(alice);
  EXPECT_FALSE(replay_membership(op.team_id, {op}).members.empty()) << "founds the team it was signed for";
  // Signed afresh for an id without a founder tag: a good signature, still no members.
  op.team_id = "01HZXPERSONAL0000000000000";
  Script::resign(op, alice);
  EXPECT_TRUE(replay_membership(op.team_id, {op}).members.empty());
}

}  // namespace
}  // namespace spindlecrest::oplog
