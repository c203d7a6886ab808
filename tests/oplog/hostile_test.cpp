// Hostile logs through the real apply path: device chains, removals that do not count, removals
// among admins, the removal's mark and read bound, forged copies of an operation's id, and the
// cost of what does not count.
#include <random>

#include "db/teams.hpp"
#include "membership/members.hpp"
#include "oplog/store.hpp"
#include "support/devices.hpp"
#include "support/hostile.hpp"

namespace sc_test {
namespace {

using hostile::chained;
using hostile::raw_op;

// Founder a, admin a2, b (editor or admin), reader r, and c, who is no member.
struct Scripted {
  Identity a = generate_identity(new_ulid_string(), "DA");
  Identity a2 = generate_identity(new_ulid_string(), "DX");
  Identity b = generate_identity(new_ulid_string(), "DB");
  Identity r = generate_identity(new_ulid_string(), "DR");
  Identity c = generate_identity(new_ulid_string(), "DC");
  std::string team = new_team_id(a.signing_key.span());

  Op member(const Identity& author, const Identity& who, const std::string& role, std::uint64_t ms) {
    return raw_op(author, team, "team_members", who.user_id, "INSERT", Remote::member_row(who, "n", role).dump(), ms);
  }
  // DELETE when the fields set is_deleted to 1, as the outbox writes it.
  Op member_update(const Identity& author, const Identity& who, const Json& fields, std::uint64_t ms,
                   std::uint16_t counter = 0) {
    auto del = fields.find("is_deleted");
    const char* action = del != fields.end() && *del == 1 ? "DELETE" : "UPDATE";
    return raw_op(author, team, "team_members", who.user_id, action, fields.dump(), ms, counter);
  }
  Op connection(const Identity& author, const std::string& id, const Json& fields, std::uint64_t ms) {
    return raw_op(author, team, "connections", id, "UPDATE", fields.dump(), ms);
  }
};

std::int64_t valid(Device& d, const Op& op) {
  return d.scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", op.op_id).value_or(-1);
}

void expect_scratch_agrees(Device& d, const std::string& team) {
  d.on_connection([&](db::Connection& c) { EXPECT_TRUE(check_validity(c, team, 0, true).changed.empty()); });
}

// The bytes an older build signed: the label before chains, and no prev.
Op signed_without_prev(const Identity& as, Op op) {
  std::vector<std::uint8_t> bytes(kOpSigningLabel.begin(), kOpSigningLabel.end());
  bytes.push_back(0);
  for (const std::string* f : {&op.op_id, &op.team_id, &op.target_table, &op.record_id, &op.action, &op.hlc,
                               &op.author_user_id, &op.author_device_id, &op.payload_json}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(f->size() >> shift));
    bytes.insert(bytes.end(), f->begin(), f->end());
  }
  auto sig = as.sign(bytes);
  op.signature.assign(sig.begin(), sig.end());
  return op;
}

// Each device's operations form a chain: one counts only once every operation before it on its
// device is held, each stamped before the next, and never under the label that signs no prev.
TEST(Hostile, AnOperationCountsOnlyOnAWholeChainOfItsDevice) {
  Scripted s;
  const Op founder = s.member(s.a, s.a, "ADMIN", 100);
  const Op admit_b = chained(s.a, s.member(s.a, s.b, "EDITOR", 110), founder.op_id);
  const Op e1 = s.connection(s.b, "X", {{"created_at", 1}, {"host", "h"}, {"name", "x"}}, 200);
  const Op e2 = chained(s.b, s.connection(s.b, "X", {{"notes", "two"}}, 210), e1.op_id);
  const Op e3 = chained(s.b, s.connection(s.b, "X", {{"notes", "three"}}, 220), e2.op_id);
  auto notes = [](Device& d) { return d.scalar<std::string>("SELECT notes FROM connections WHERE id = 'X'"); };
  int n = 0;
  auto device = [&] {
    auto d = std::make_unique<Device>(fmt::format("hostile-chain-{}", ++n));
    d->apply({founder, admit_b});
    return d;
  };
  {
    SCOPED_TRACE("a gap waits until it is filled");
    auto d = device();
    d->apply({e3});
    d->apply({e2});
    EXPECT_EQ(valid(*d, e2), 0);
    EXPECT_EQ(valid(*d, e3), 0);
    EXPECT_EQ(notes(*d), std::nullopt);
    d->apply({e1});
    EXPECT_EQ(valid(*d, e1), 1);
    EXPECT_EQ(valid(*d, e2), 1);
    EXPECT_EQ(valid(*d, e3), 1);
    EXPECT_EQ(notes(*d), "three");
    expect_scratch_agrees(*d, s.team);
  }
  {
    SCOPED_TRACE("what breaks the chain never counts, and a fork of a member's counts");
    Identity b_other = s.b;
    b_other.device_id = "DB2";  // the same user's other device
    struct Case {
      const char* what;
      Op op;
      std::int64_t counts;
    } cases[] = {
        {"stamped before its prev", chained(s.b, s.connection(s.b, "X", {{"notes", "back"}}, 190), e1.op_id), 0},
        {"another user's prev", chained(s.b, s.connection(s.b, "X", {{"notes", "a"}}, 230), admit_b.op_id), 0},
        {"the user's other device's prev",
         chained(b_other, s.connection(b_other, "X", {{"notes", "other"}}, 230), e1.op_id), 0},
        {"a prev nobody holds", chained(s.b, s.connection(s.b, "X", {{"notes", "gap"}}, 230), new_ulid_string()), 0},
        {"the label without prev", signed_without_prev(s.b, s.connection(s.b, "X", {{"notes", "old"}}, 230)), 0},
        {"the label without prev, a rename",
         signed_without_prev(s.b, s.member_update(s.b, s.b, {{"display_name", "old"}}, 230)), 0},
        {"a fork", chained(s.b, s.connection(s.b, "X", {{"notes", "fork"}}, 215), e1.op_id), 1},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.what);
      auto d = device();
      d->apply({e1, e2, k.op});
      EXPECT_EQ(valid(*d, e2), 1);
      EXPECT_EQ(valid(*d, k.op), k.counts);
      EXPECT_EQ(notes(*d), k.counts ? "fork" : "two");
      expect_scratch_agrees(*d, s.team);
    }
  }
  {
    SCOPED_TRACE("a membership change waits for its prev");
    const Op a_edit =
        chained(s.a, s.connection(s.a, "Y", {{"created_at", 1}, {"host", "h"}, {"name", "y"}}, 120), admit_b.op_id);
    const Op admit_r = chained(s.a, s.member(s.a, s.r, "READER", 130), a_edit.op_id);
    auto d = device();
    d->apply({admit_r});
    EXPECT_FALSE(d->role_of(s.team, s.r.user_id));
    d->apply({a_edit});
    EXPECT_EQ(d->role_of(s.team, s.r.user_id), "READER");
    expect_scratch_agrees(*d, s.team);
  }
}

// A removal names the heads of the removed admin's chain the remover held: nothing those lead back
// to is voided, neither the members the admin admitted nor their work; a removal with no heads for
// the admin's work voids it.
TEST(Hostile, ARemovalVoidsNothingTheRemoverHeld) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "the heads hold a2's work" : "heads holding none of it");
    Scripted s;
    Op a2_admits_r = s.member(s.a2, s.r, "EDITOR", 130);
    Op a2_edit = chained(s.a2, s.connection(s.a2, "X", {{"created_at", 1}, {"host", "h"}, {"name", "by a2"}}, 140),
                         a2_admits_r.op_id);
    Op r_edit = s.connection(s.r, "Y", {{"created_at", 1}, {"host", "h"}, {"name", "by r"}}, 150);
    Json heads = held ? Json::array({a2_edit.op_id}) : Json::array();
    Op b_removes_a2 = s.member_update(s.b, s.a2, {{"is_deleted", 1}, {"heads", heads.dump()}}, 900);
    Device d(fmt::format("hostile-held-{}", held));
    d.apply({s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.b, "ADMIN", 110), s.member(s.a, s.a2, "ADMIN", 120),
             a2_admits_r, a2_edit, r_edit});
    ASSERT_EQ(d.role_of(s.team, s.r.user_id), "EDITOR");
    ASSERT_EQ(d.count("connections WHERE is_deleted = 0"), 2);
    d.apply({b_removes_a2});
    EXPECT_FALSE(d.role_of(s.team, s.a2.user_id));
    EXPECT_EQ(valid(d, b_removes_a2), 1);
    EXPECT_EQ(d.role_of(s.team, s.r.user_id), held ? std::optional<std::string>("EDITOR") : std::nullopt)
        << "a2 admitted r while an admin";
    EXPECT_EQ(valid(d, a2_edit), held ? 1 : 0) << "a2's edit while an admin, held by b";
    EXPECT_EQ(valid(d, r_edit), held ? 1 : 0);
    EXPECT_EQ(d.count("connections WHERE is_deleted = 0"), held ? 2 : 0);
    expect_scratch_agrees(d, s.team);
  }
}

// What a removed admin signs once removed never counts, whatever its stamp or prev: continuing the
// chain the remover held, forking it below everything held, or as a device the remover never saw,
// and whichever arrives first. What the remover held still counts.
TEST(Hostile, NothingARemovedAdminSignsLaterCounts) {
  struct Case {
    const char* what;
    std::uint64_t ms;  // b's held edits are stamped 150 and 160, the removal 300
    bool from_head;    // naming the held head as prev (else a first operation: a fork at the root)
    bool other_device;
  } cases[] = {
      {"continuing the held chain, before the removal", 299, true, false},
      {"a fork below everything held", 120, false, false},
      {"a device the remover never saw, below everything held", 120, false, true},
      {"continuing the held chain, after the removal", 400, true, false},
  };
  for (const auto& c : cases) {
    for (bool removal_first : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, removal_first ? "removal first" : "late first"));
      Scripted s;
      Identity b = s.b;
      if (c.other_device) b.device_id = "DB2";
      Op held1 = s.connection(s.b, "X", {{"created_at", 1}, {"host", "h"}, {"name", "first"}}, 150);
      Op held2 = chained(s.b, s.connection(s.b, "X", {{"notes", "held"}}, 160), held1.op_id);
      Op removal = s.member_update(s.a, s.b, {{"is_deleted", 1}, {"heads", Json::array({held2.op_id}).dump()}}, 300);
      // An edit, a new admin, and the removal of an editor.
      std::vector<Op> late{
          raw_op(b, s.team, "connections", "X", "UPDATE", Json{{"notes", "evil"}}.dump(), c.ms, 0),
          raw_op(b, s.team, "team_members", s.r.user_id, "INSERT", Remote::member_row(s.r, "n", "ADMIN").dump(), c.ms,
                 1),
          raw_op(b, s.team, "team_members", s.c.user_id, "DELETE", Json{{"is_deleted", 1}}.dump(), c.ms, 2)};
      std::string prev = c.from_head ? held2.op_id : "";
      for (auto& op : late) {
        op = chained(b, op, prev);
        prev = op.op_id;
      }
      Device d(fmt::format("hostile-late-{}", removal_first));
      d.apply({s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.b, "ADMIN", 110), s.member(s.a, s.c, "EDITOR", 111),
               held1, held2});
      if (removal_first) d.apply({removal});
      for (const auto& op : late) d.apply({op});
      if (!removal_first) d.apply({removal});
      for (const auto& op : late) EXPECT_EQ(valid(d, op), 0) << op.target_table << " " << op.payload_json;
      EXPECT_EQ(valid(d, held1), 1);
      EXPECT_EQ(valid(d, held2), 1);
      EXPECT_FALSE(d.role_of(s.team, s.b.user_id)) << "the removal holds";
      EXPECT_FALSE(d.role_of(s.team, s.r.user_id)) << "b's new admin";
      EXPECT_EQ(d.role_of(s.team, s.c.user_id), "EDITOR");
      EXPECT_EQ(d.scalar<std::string>("SELECT notes FROM connections WHERE id = 'X'"), "held");
      expect_scratch_agrees(d, s.team);
    }
  }
}

// a removes b. Then someone stores a "removal" of a, stamped later, with an empty mark: it does
// not count, and changes nothing, whoever claims it and whichever arrives first.
TEST(Hostile, ARemovalThatDoesNotCountChangesNothing) {
  struct Case {
    const char* who;
    bool b_admin;
  } cases[] = {{"reader", false},
               {"stranger", false},
               {"the removed editor", false},
               {"bad signature", false},
               {"the removed admin", true}};
  int n = 0;
  for (const auto& k : cases) {
    for (bool bogus_first : {false, true}) {
      ++n;
      SCOPED_TRACE(fmt::format("{} {}", k.who, bogus_first ? "bogus first" : "bogus last"));
      Scripted s;
      Op b_edit = s.connection(s.b, "X", {{"created_at", 1}, {"host", "h"}, {"name", "first"}}, 150);
      Op removal = s.member_update(s.a, s.b, {{"is_deleted", 1}, {"seen_through", b_edit.hlc}}, 300);
      Op b_late = s.connection(s.b, "X", {{"notes", "after removal"}}, 400);
      const std::string who = k.who;
      const Identity& author = who == "reader" ? s.r : (who == "stranger" || who == "bad signature") ? s.c : s.b;
      Op bogus = s.member_update(author, s.a, {{"is_deleted", 1}, {"seen_through", ""}}, 500);
      if (who == "bad signature") {
        bogus.author_user_id = s.b.user_id;  // claims b, signed by c
        bogus.signature[0] ^= 1;
      }
      Device d(fmt::format("hostile-void-{}", n));
      d.apply({s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.b, k.b_admin ? "ADMIN" : "EDITOR", 110),
               s.member(s.a, s.r, "READER", 111), b_edit});
      if (bogus_first) d.apply({bogus});
      d.apply({removal});
      d.apply({b_late});
      if (!bogus_first) d.apply({bogus});
      EXPECT_FALSE(d.role_of(s.team, s.b.user_id)) << "b was removed by a, an admin";
      EXPECT_EQ(d.role_of(s.team, s.a.user_id), "ADMIN");
      EXPECT_EQ(valid(d, removal), 1);
      EXPECT_EQ(valid(d, bogus), 0);
      EXPECT_EQ(valid(d, b_late), 0) << "b's edit after its removal";
      EXPECT_EQ(d.scalar<std::string>("SELECT notes FROM connections WHERE id = 'X'"), "");
      expect_scratch_agrees(d, s.team);
    }
  }
}

// Two admins act on each other: only the senior's removal or demotion counts, whatever the stamps,
// the marks or the order of arrival. The junior, removed, cannot remove its remover after the fact.
TEST(Hostile, AmongAdminsOnlyTheSeniorsRemovalOrDemotionCounts) {
  struct Case {
    const char* what;
    Json junior_fields;
    std::uint64_t junior_ms;  // the senior's removal is stamped 300
  } cases[] = {
      {"a removal after the fact, marked before the senior's", {{"is_deleted", 1}}, 400},
      {"a concurrent removal stamped first", {{"is_deleted", 1}}, 290},
      {"a demotion after the fact", {{"role", "READER"}}, 400},
      {"a demotion stamped first", {{"role", "READER"}}, 290},
  };
  for (const auto& c : cases) {
    Scripted s;
    Op b_edit = s.connection(s.b, "X", {{"created_at", 1}, {"host", "h"}, {"name", "b"}}, 150);
    Op a2_edit = s.connection(s.a2, "Y", {{"created_at", 1}, {"host", "h"}, {"name", "a2"}}, 160);
    Op a2_removes_b = s.member_update(s.a2, s.b, {{"is_deleted", 1}, {"seen_through", b_edit.hlc}}, 300);
    Json fields = c.junior_fields;
    if (fields.contains("is_deleted")) fields["seen_through"] = a2_edit.hlc;
    Op b_acts_on_a2 = s.member_update(s.b, s.a2, fields, c.junior_ms);
    // b also tries the founder.
    Op b_removes_a = s.member_update(s.b, s.a, {{"is_deleted", 1}, {"seen_through", ""}}, c.junior_ms + 1);
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, reversed ? "reversed" : "in log order"));
      Device d(fmt::format("hostile-senior-{}", reversed));
      std::vector<Op> ops{s.member(s.a, s.a, "ADMIN", 100),
                          s.member(s.a, s.a2, "ADMIN", 110),
                          s.member(s.a, s.b, "ADMIN", 120),
                          b_edit,
                          a2_edit,
                          a2_removes_b,
                          b_acts_on_a2,
                          b_removes_a};
      if (reversed) std::reverse(ops.begin(), ops.end());
      for (const auto& op : ops) d.apply({op});
      EXPECT_FALSE(d.role_of(s.team, s.b.user_id)) << "a2 became an admin before b";
      EXPECT_EQ(d.role_of(s.team, s.a2.user_id), "ADMIN");
      EXPECT_EQ(d.role_of(s.team, s.a.user_id), "ADMIN");
      EXPECT_EQ(valid(d, b_acts_on_a2), 0);
      EXPECT_EQ(valid(d, b_removes_a), 0);
      EXPECT_EQ(d.count("connections WHERE is_deleted = 0"), 2) << "what each had seen of the other counts";
      expect_scratch_agrees(d, s.team);
    }
  }
}

// b, an admin since 110, is demoted and promoted again after r became an admin (200, by a2), and r
// removes b. b then signs into the past, before r was an admin, on the chain r held: it removes r,
// removes or demotes a2, who made r one, makes c an admin who removes r, or leaves, to shield an
// admission from the removal or to void what r held. None of it counts, in either order of
// arrival: the removal stands, and what r held of b's still counts.
TEST(Hostile, ARemovedAdminCannotUndoItsRemovalFromBeforeTheRemoverWasAnAdmin) {
  struct Late {
    const char* target;  // "r", "a2", "b" or "c"
    Json fields;         // none: an admission as an admin
    std::uint64_t ms;
  };
  struct Case {
    const char* what;
    std::vector<Late> late;
    bool c_member;     // an editor since 113
    bool c_removes_r;  // at 250
  } cases[] = {
      {"removes its remover", {{"r", {{"is_deleted", 1}, {"heads", "[]"}}, 150}}, false, false},
      {"removes the admin who made the remover one", {{"a2", {{"is_deleted", 1}, {"heads", "[]"}}, 150}}, false, false},
      {"demotes the admin who made the remover one", {{"a2", {{"role", "READER"}}, 150}}, false, false},
      {"admits an admin who removes the remover", {{"c", nullptr, 150}}, false, true},
      {"promotes a member who removes the remover", {{"c", {{"role", "ADMIN"}}, 150}}, true, true},
      {"admits an admin, then leaves naming no heads",
       {{"c", nullptr, 140}, {"b", {{"is_deleted", 1}}, 145}},
       false,
       false},
      {"leaves, naming none of what it had signed", {{"b", {{"is_deleted", 1}, {"heads", "[]"}}, 140}}, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool late_first : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, late_first ? "late first" : "removal first"));
      Scripted s;
      Op held = s.connection(s.b, "X", {{"created_at", 1}, {"host", "h"}, {"name", "held"}}, 130);
      Op removal = s.member_update(s.r, s.b, {{"is_deleted", 1}, {"heads", Json::array({held.op_id}).dump()}}, 300);
      std::vector<Op> late;
      std::string prev = held.op_id;
      for (const auto& l : c.late) {
        const std::string target = l.target;
        const Identity& who = target == "r" ? s.r : target == "a2" ? s.a2 : target == "b" ? s.b : s.c;
        late.push_back(chained(
            s.b, l.fields.is_null() ? s.member(s.b, who, "ADMIN", l.ms) : s.member_update(s.b, who, l.fields, l.ms),
            prev));
        prev = late.back().op_id;
      }
      if (c.c_removes_r) late.push_back(s.member_update(s.c, s.r, {{"is_deleted", 1}, {"heads", "[]"}}, 250));
      std::vector<Op> base{s.member(s.a, s.a, "ADMIN", 100),
                           s.member(s.a, s.b, "ADMIN", 110),
                           s.member(s.a, s.r, "EDITOR", 111),
                           s.member(s.a, s.a2, "ADMIN", 112),
                           held,
                           s.member_update(s.a2, s.r, {{"role", "ADMIN"}}, 200),
                           s.member_update(s.a, s.b, {{"role", "EDITOR"}}, 210),
                           s.member_update(s.a, s.b, {{"role", "ADMIN"}}, 220)};
      if (c.c_member) base.push_back(s.member(s.a, s.c, "EDITOR", 113));
      Device d(fmt::format("hostile-past-{}", ++n));
      d.apply(base);
      if (late_first) d.apply(late);
      d.apply({removal});
      if (!late_first) d.apply(late);
      EXPECT_EQ(valid(d, removal), 1) << "r has been an admin since 200, b again only since 220";
      for (const auto& op : late) EXPECT_EQ(valid(d, op), 0) << op.payload_json;
      EXPECT_FALSE(d.role_of(s.team, s.b.user_id));
      EXPECT_EQ(d.role_of(s.team, s.r.user_id), "ADMIN");
      EXPECT_EQ(d.role_of(s.team, s.a2.user_id), "ADMIN");
      if (c.c_member) {
        EXPECT_EQ(d.role_of(s.team, s.c.user_id), "EDITOR");
      } else {
        EXPECT_FALSE(d.role_of(s.team, s.c.user_id));
      }
      EXPECT_EQ(valid(d, held), 1);
      expect_scratch_agrees(d, s.team);
    }
  }
}

// Seniority is by when an admin last became one: a re-promoted admin is junior to one promoted
// in between, and a removed admin is re-admitted only by an admin senior to them.
TEST(Hostile, SeniorityFollowsWhenAnAdminLastBecameOne) {
  Scripted s;
  std::vector<Op> base{s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.a2, "ADMIN", 110),
                       s.member(s.a, s.b, "ADMIN", 120), s.member_update(s.a, s.a2, {{"role", "EDITOR"}}, 130),
                       s.member_update(s.a, s.a2, {{"role", "ADMIN"}}, 140)};
  Op b_demotes_a2 = s.member_update(s.b, s.a2, {{"role", "READER"}}, 200);
  Op a2_removes_b = s.member_update(s.a2, s.b, {{"is_deleted", 1}}, 210);
  Op r_readmits_live_b = s.member_update(s.r, s.b, {{"is_deleted", 0}}, 220);
  Op a_readmits_b = s.member_update(s.a, s.b, {{"is_deleted", 0}, {"role", "ADMIN"}}, 300);
  Device d("hostile-seniority");
  d.apply(base);
  d.apply({s.member(s.a, s.r, "ADMIN", 150), b_demotes_a2, a2_removes_b, r_readmits_live_b});
  EXPECT_EQ(valid(d, b_demotes_a2), 1) << "b has been an admin since 120, a2 only since 140";
  EXPECT_EQ(valid(d, a2_removes_b), 0) << "a2 is no longer an admin";
  EXPECT_EQ(valid(d, r_readmits_live_b), 0) << "no removal to undo, and r is junior to b";
  EXPECT_EQ(d.role_of(s.team, s.a2.user_id), "READER");
  Op b_removed_by_a = s.member_update(s.a, s.b, {{"is_deleted", 1}}, 250);
  Op r_readmits_b = s.member_update(s.r, s.b, {{"is_deleted", 0}}, 260);
  d.apply({b_removed_by_a, r_readmits_b});
  EXPECT_EQ(valid(d, r_readmits_b), 0) << "r became an admin after b";
  EXPECT_FALSE(d.role_of(s.team, s.b.user_id));
  d.apply({a_readmits_b});
  EXPECT_EQ(d.role_of(s.team, s.b.user_id), "ADMIN");
  Op r_demotes_b = s.member_update(s.r, s.b, {{"role", "EDITOR"}}, 310);
  d.apply({r_demotes_b});
  EXPECT_EQ(valid(d, r_demotes_b), 1) << "b, re-admitted at 300, is now junior to r";
  expect_scratch_agrees(d, s.team);
}

// The mark and heads a removal carries name only the member's operations that count: an operation
// forged in the member's name, stamped ahead, moves neither.
TEST(Hostile, TheMarkNamesOnlyOperationsThatCount) {
  for (bool forged : {false, true}) {
    SCOPED_TRACE(forged ? "with a forged op claiming b" : "honest log");
    Device admin(forged ? "hostile-mark-a1" : "hostile-mark-a0");
    Device b(forged ? "hostile-mark-b1" : "hostile-mark-b0");
    Identity c = generate_identity(new_ulid_string(), "DC");
    const std::string team = admin.found_team();
    admin.add_member(team, b, "EDITOR");
    const auto now = static_cast<std::uint64_t>(now_ms());
    Op b_edit = hostile::forge(b.me, team, "connections", "X", hostile::connection_row("x", "h"),
                               hostile::stamp(b.me, now + 1000));
    admin.apply({b_edit});
    Op ahead = hostile::forge(c, team, "connections", "Z", {{"notes", "x"}}, hostile::stamp(c, now + 12ull * 3600'000));
    if (forged) ahead.author_user_id = b.me.user_id;  // claims b; signed by c, it never counts
    admin.apply({ahead});
    block_on(membership::write_removal(admin.pool(), *admin.vault, team, b.me.user_id));
    admin.flush();
    EXPECT_EQ(admin.scalar<std::string>("SELECT seen_through FROM team_members WHERE team_id = ? AND user_id = ?", team,
                                        b.me.user_id),
              b_edit.hlc);
    EXPECT_EQ(admin.scalar<std::string>("SELECT heads FROM team_members WHERE team_id = ? AND user_id = ?", team,
                                        b.me.user_id),
              Json::array({b_edit.op_id}).dump());
    Op late = hostile::forge(b.me, team, "connections", "X", {{"notes", "late"}}, hostile::stamp(b.me, now + 3600'000));
    admin.apply({late});
    EXPECT_EQ(valid(admin, late), 0) << "b's backdated edit after its removal";
  }
}

// "Removed" and the removed member's read bound follow the removals that count, in the log's
// order: a later DELETE that does not count neither moves the bound nor turns a leave into a removal.
TEST(Hostile, TheRemovalStateFollowsOnlyRemovalsThatCount) {
  for (bool left : {false, true}) {
    SCOPED_TRACE(left ? "b left" : "a removed b");
    Scripted s;
    Op end = left ? s.member_update(s.b, s.b, {{"is_deleted", 1}}, 300)
                  : s.member_update(s.a, s.b, {{"is_deleted", 1}}, 300);
    Op after = s.connection(s.a, "Y", {{"created_at", 1}, {"host", "h"}, {"name", "after"}}, 350);
    Op bogus = s.member_update(s.r, s.b, {{"is_deleted", 1}}, 400);
    Op bad_signature = s.member_update(s.a, s.b, {{"is_deleted", 1}}, 200);  // earlier stamp, arrives last
    bad_signature.signature[3] ^= 1;
    Device d(fmt::format("hostile-bound-{}", left));
    d.apply({s.member(s.a, s.a, "ADMIN", 100),
             raw_op(s.a, s.team, "teams", s.team, "INSERT", Json{{"created_at", 1}, {"name", "T"}}.dump(), 101),
             s.member(s.a, s.b, "EDITOR", 110), s.member(s.a, s.r, "READER", 111), end});
    const auto bound = d.scalar<std::int64_t>("SELECT rowid FROM operations_log WHERE op_id = ?", end.op_id);
    d.apply({after});
    d.apply({bogus});
    d.apply({bad_signature});
    auto position = block_on(db::removal_position(d.pool(), s.team, s.b.user_id, std::nullopt));
    auto removed_from = block_on(db::teams_removed_from(d.pool(), s.b.user_id));
    if (left) {
      EXPECT_FALSE(position) << "a leave is no removal";
      EXPECT_TRUE(removed_from.empty());
    } else {
      EXPECT_EQ(position, bound) << "b reads up to its removal";
      EXPECT_EQ(removed_from, std::vector<std::string>{s.team});
    }
  }
}

// An operation id names one operation: a copy under the genuine id with a signature that does not
// verify never keeps the genuine operation out of a device it reaches first.
TEST(Hostile, AForgedCopyOfAnIdNeverKeepsOutTheGenuineOperation) {
  struct Case {
    const char* what;
    bool member_op;
  } cases[] = {{"an edit", false}, {"a removal", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Scripted s;
    Op genuine = k.member_op ? s.member_update(s.a, s.b, {{"is_deleted", 1}}, 300)
                             : s.connection(s.a, "X", {{"created_at", 1}, {"host", "h"}, {"name", "genuine"}}, 300);
    Op copy = genuine;
    copy.payload_json = k.member_op ? Json{{"display_name", "forged"}}.dump()
                                    : Json{{"created_at", 1}, {"host", "evil"}, {"name", "forged"}}.dump();
    Op bad = genuine;
    bad.signature[0] ^= 1;
    for (const Op* first : {&copy, &bad}) {
      Device d(fmt::format("hostile-id-{}-{}", k.member_op, first == &copy));
      d.apply({s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.b, "EDITOR", 110)});
      d.apply({*first});
      EXPECT_EQ(valid(d, genuine), 0);
      auto out = d.apply({genuine});
      EXPECT_EQ(out.duplicates, 0u);
      EXPECT_EQ(valid(d, genuine), 1);
      EXPECT_EQ(d.count("operations_log WHERE op_id = '" + genuine.op_id + "'"), 1);
      EXPECT_TRUE(d.ops("op_id = '" + genuine.op_id + "'").at(0) == genuine);
      if (k.member_op) {
        EXPECT_FALSE(d.role_of(s.team, s.b.user_id));
      } else {
        EXPECT_EQ(d.scalar<std::string>("SELECT name FROM connections WHERE id = 'X'"), "genuine");
      }
      // The genuine operation, once stored, is never replaced by a copy.
      EXPECT_EQ(d.apply({*first}).duplicates, 1u);
      EXPECT_TRUE(d.ops("op_id = '" + genuine.op_id + "'").at(0) == genuine);
      expect_scratch_agrees(d, s.team);
    }
  }
}

// b, an admin, writes records past the head a's removal of b names: once the removal counts none
// of their operations does, and the records are absent on every device, whether it counted them
// on the way (and marked one a favourite) or never did.
TEST(Hostile, ARecordWhoseEveryOperationIsVoidIsAbsentOnEveryDevice) {
  Scripted s;
  Op seen = s.connection(s.a, "S", {{"created_at", 1}, {"host", "h"}, {"name", "seen"}}, 140);
  Op b_seen = s.connection(s.b, "S", {{"notes", "b's"}}, 150);
  Op removal = s.member_update(s.a, s.b, {{"is_deleted", 1}, {"heads", Json::array({b_seen.op_id}).dump()}}, 300);
  // b's chain goes on past what a held.
  std::string prev = b_seen.op_id;
  auto b_writes = [&](const char* table, const char* record, const Json& fields, std::uint64_t ms) {
    Op op = chained(s.b, raw_op(s.b, s.team, table, record, "INSERT", fields.dump(), ms), prev);
    prev = op.op_id;
    return op;
  };
  const std::vector<Op> void_ops{
      b_writes("connections", "X", hostile::connection_row("x", "h"), 200),
      b_writes("credentials", "K", {{"name", "k"}, {"cred_type", "AGENT"}, {"created_at", 1}}, 201),
      b_writes("tags", "T", {{"value", "t"}, {"created_at", 1}}, 202),
      b_writes("connection_tags", "X:T", {{"connection_id", "X"}, {"tag_id", "T"}}, 203),
      b_writes("known_hosts", "H",
               {{"created_at", 1},
                {"fingerprint", "SHA256:x"},
                {"host", "h"},
                {"key_type", "ssh-ed25519"},
                {"port", 22},
                {"public_key", "AAAA"}},
               204),
      b_writes("team_members", s.c.user_id.c_str(), Remote::member_row(s.c, "n", "EDITOR"), 205),
  };
  const std::vector<std::string> void_rows{"connections:X",       "credentials:K", "tags:T",
                                           "connection_tags:X:T", "known_hosts:H", "team_members:" + s.c.user_id};
  const std::vector<Op> base{s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.b, "ADMIN", 110),
                             s.member(s.a, s.r, "READER", 111), seen, b_seen};
  auto all = base;
  all.insert(all.end(), void_ops.begin(), void_ops.end());
  all.push_back(removal);

  std::string want;
  for (const char* order : {"counted on the way", "removal first", "one page"}) {
    SCOPED_TRACE(order);
    Device d(fmt::format("hostile-void-record-{}", order[0]));
    auto apply = [&](std::vector<Op> ops) {
      auto out = d.apply(std::move(ops));
      EXPECT_TRUE(out.failed.empty()) << out.failed.front().second;
    };
    const std::string how = order;
    if (how == "counted on the way") {
      apply(base);
      apply(void_ops);
      ASSERT_EQ(d.count("connections WHERE id = 'X' AND is_deleted = 0"), 1);
      ASSERT_EQ(d.role_of(s.team, s.c.user_id), "EDITOR");
      d.exec("INSERT INTO connection_local_state (connection_id, is_favorite) VALUES ('X', 1)");
      apply({removal});
    } else if (how == "removal first") {
      apply(base);
      apply({removal});
      for (const auto& op : void_ops) apply({op});
    } else {
      apply(all);
    }
    for (const auto& op : void_ops) EXPECT_EQ(valid(d, op), 0) << op.target_table;
    auto rows = team_row_map(d, s.team);
    for (const auto& key : void_rows) EXPECT_FALSE(rows.contains(key)) << key << ":" << rows[key].text;
    EXPECT_EQ(d.count("connection_local_state"), 0) << "X's favourite went with X";
    EXPECT_EQ(d.scalar<std::string>("SELECT notes FROM connections WHERE id = 'S'"), "b's");
    expect_scratch_agrees(d, s.team);
    if (want.empty()) {
      want = team_rows(d, s.team);
    } else {
      EXPECT_EQ(team_rows(d, s.team), want) << "the same rows, deleted ones included";
    }
  }
}

// Removals that do not count cost one reading each: a stranger's thousand "removals" of the
// founder, and a Reader's thousand signed ones naming no heads, add no replay of the members to
// any later check.
TEST(Hostile, RemovalsThatDoNotCountAddNoReplay) {
  Scripted s;
  Device d("hostile-cost");
  d.apply({s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.r, "READER", 110), s.member(s.a, s.b, "EDITOR", 120)});
  Op b_edit = s.connection(s.b, "X", {{"created_at", 1}, {"host", "h"}, {"name", "b"}}, 130);
  d.apply({b_edit, s.member_update(s.a, s.b, {{"is_deleted", 1}, {"seen_through", b_edit.hlc}}, 140)});
  std::vector<Op> page;
  for (int i = 0; i < 1000; ++i)
    page.push_back(s.member_update(s.r, s.r, {{"display_name", fmt::format("r{}", i)}}, 200 + i));
  for (int i = 0; i < 1000; ++i)
    page.push_back(s.member_update(s.c, s.a, {{"is_deleted", 1}, {"seen_through", ""}}, 100'000 + i));
  for (int i = 0; i < 1000; ++i)
    page.push_back(s.member_update(s.r, s.a, {{"is_deleted", 1}, {"heads", "[]"}}, 200'000 + i));
  d.apply(page);
  EXPECT_EQ(d.role_of(s.team, s.a.user_id), "ADMIN");
  std::vector<Op> member_ops = d.ops("team_id = '" + s.team + "' AND target_table = 'team_members'");
  ASSERT_EQ(member_ops.size(), 3004u);
  const Membership m = replay_membership(s.team, member_ops);
  EXPECT_LE(m.passes, 2u);
  EXPECT_EQ(m.replays, m.passes) << "no removal among them is judged in a replay of its own";
}

}  // namespace
}  // namespace sc_test
