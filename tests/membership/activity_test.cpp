// The activity feed through the dispatcher: limits, the record filter, masking, labels and the
// verified mark, on a real file; other members' operations arrive as applying stores them.
#include <map>

#include "membership/team_host.hpp"

namespace sc_test {
namespace {

// Calls list_activity on a Host and checks what the returned entries say about operations in the
// log. Operations get there in three ways: SQL writes that are signed later, store_raw, which puts
// in an operation without judging it, and store_remote or exchange, where validity is decided.
// That lets the tests show tampered, forged and uncounted operations beside ordinary ones. Where
// the order is not the point, entries are matched by opId instead of by position.
Json activity(Host& h, Json args = Json::object()) { return h.ok("list_activity", std::move(args)); }

// Stores one operation as received from a peer, outside any validity check.
void store_raw(Host& h, const Op& op) {
  // The last argument names the peer the operation came from, so the row counts as received and
  // not as written on this device.
  h.on_connection([&](db::Connection& c) { insert_op(c, op, std::string_view("PEER")); });
}

TEST(Activity, LimitsAreClampedAndNewestComesFirst) {
  Host h("activity-limits");
  h.on_connection([&](db::Connection& c) {
    // One transaction around the 1005 inserts avoids a commit for each row. The count lies five
    // above the largest limit, so the cap at 1000 is visible.
    c.execute("BEGIN");
    for (int i = 0; i < 1005; ++i) {
      c.execute("INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES (?, ?, ?, 'h', 1, 1)",
                fmt::format("C{:04}", i), h.personal, fmt::format("c{}", i));
    }
    c.execute("COMMIT");
  });
  struct Case {
    // Json instead of a number, so that null can stand for leaving the argument out.
    Json limit;
    // Expected entries: 0 and -5 are raised to 1, 5000 is lowered to 1000, a missing limit means
    // 200, and values within the range are kept.
    std::size_t size;
  } cases[] = {{0, 1}, {-5, 1}, {nullptr, 200}, {5000, 1000}, {1000, 1000}, {37, 37}};
  for (const auto& c : cases) {
    Json args = Json::object();
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto list = activity(h, args);
    ASSERT_EQ(list.size(), c.size) << c.limit;
  }
  // The pending changes were signed by the first call; the newest is the last connection written.
  EXPECT_EQ(h.count("oplog_outbox"), 0);
  auto list = activity(h, {{"limit", 1000}});
  EXPECT_EQ(list[0].at("recordId"), "C1004");
  std::vector<std::string> hlcs;
  // Sorting the clock text in descending order gives the newest operations first, the order the
  // feed must follow entry by entry.
  for (const auto& row : h.query("SELECT hlc FROM operations_log ORDER BY hlc DESC LIMIT 1000")) {
    hlcs.push_back(row.get<std::string>(0));
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].at("time"), static_cast<std::int64_t>(parse_hlc(hlcs[i]).ms)) << i;
  }
  // A limit of the wrong type is refused instead of clamped. Comparing just the start leaves the
  // rest of the message free to change.
  EXPECT_EQ(h.refused("list_activity", {{"limit", "ten"}}).rfind("invalid args `limit`", 0), 0u);
}

TEST(Activity, ARecordsOperationsAndItsTagLinksOnly) {
  Host h("activity-record");
  // C1X begins with C1, so a filter that compared bare prefixes would let the other connection in.
  h.exec(
      "INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES"
      " ('C1', ?1, 'one', 'h', 1, 1), ('C1X', ?1, 'other', 'h', 1, 1)",
      h.personal);
  // The tag id C1:odd looks like the key of a tag link of C1. It must stay out, because its
  // operation belongs to tags and not to connection_tags.
  h.exec(
      "INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES"
      " ('T', ?1, '', 'prod', 1, 1), ('C1:odd', ?1, '', 'odd', 1, 1)",
      h.personal);
  h.exec(
      "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES"
      " ('C1', 'T', ?1, 1), ('C1X', 'T', ?1, 1)",
      h.personal);
  h.exec("UPDATE connections SET name = 'one again' WHERE id = 'C1'");

  // A multiset keeps both operations on C1, the insert and the rename, where a set would merge
  // them. Order is not checked here.
  std::multiset<std::string> seen;
  for (const auto& e : activity(h, {{"recordId", "C1"}})) {
    seen.insert(e.at("targetTable").get<std::string>() + " " + e.at("recordId").get<std::string>());
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"connections C1", "connections C1", "connection_tags C1:T"}));
  // An unknown record is no error; the feed is simply empty.
  EXPECT_EQ(activity(h, {{"recordId", "NOPE"}}), Json::array());
}

TEST(Activity, ChangesAreSortedAndMaskedAuthorsVerified) {
  Host h("activity-mask");
  Identity rita = generate_identity(new_ulid_string(), new_ulid_string());
  Identity stranger = generate_identity(new_ulid_string(), new_ulid_string());
  // Only Rita's identity is registered. The stranger signs properly as well, but with no known
  // user behind the signature the entry is unverified and has no author name.
  h.add_user(rita, "Rita");
  Remote from_rita{rita, h.personal};
  Remote from_stranger{stranger, h.personal};

  struct Case {
    const char* name;
    Op op;
    // Exact JSON text, so it fixes the order of the keys as well as the values: A comes before b,
    // as in byte order.
    const char* changes;
    bool verified;
  };
  auto tampered = from_rita.op("credentials", "K", "UPDATE", {{"name", "x"}});
  // Changing the payload after signing breaks the signature. The feed still shows the stored value
  // y, marked as unverified.
  tampered.payload_json = R"j({"name":"y"})j";
  auto bad_clock = from_rita.op("credentials", "K", "UPDATE", {{"name", "z"}});
  bad_clock.hlc = "not a clock";
  // Signing again after the clock is replaced makes the signature fit the altered operation. The
  // entry is therefore verified, and the unreadable clock shows up in its time alone.
  bad_clock.signature = [&] {
    auto sig = rita.sign(bad_clock.signing_bytes());
    return std::vector<std::uint8_t>(sig.begin(), sig.end());
  }();
  // Masking depends on the field and on its value: secrets and wrapped keys become (encrypted),
  // member keys become (public key), but a null secret stays null, so that clearing one remains
  // visible. A payload that is not an object gives empty changes.
  std::vector<Case> cases = {
      {"secret",
       from_rita.op("credentials", "K", "INSERT", {{"name", "db"}, {"encrypted_secret", "AB12"}, {"b", 1}, {"A", 2}}),
       R"j({"A":2,"b":1,"encrypted_secret":"(encrypted)","name":"db"})j", true},
      {"deleted secret", from_rita.op("credentials", "K", "DELETE", {{"encrypted_secret", nullptr}, {"is_deleted", 1}}),
       R"j({"encrypted_secret":null,"is_deleted":1})j", true},
      {"keys",
       from_rita.op("team_members", "U", "INSERT",
                    {{"ed25519_pubkey", "AA"}, {"x25519_pubkey", "BB"}, {"role", "ADMIN"}}),
       R"j({"ed25519_pubkey":"(public key)","role":"ADMIN","x25519_pubkey":"(public key)"})j", true},
      {"wrapped", from_rita.op("team_keys", "1:U", "INSERT", {{"wrapped_key", "CC"}}),
       R"j({"wrapped_key":"(encrypted)"})j", true},
      {"array payload", from_rita.op("credentials", "K", "UPDATE", Json::array({1, 2})), "{}", true},
      {"tampered", tampered, R"j({"name":"y"})j", false},
      {"bad clock", bad_clock, R"j({"name":"z"})j", true},
      {"stranger", from_stranger.op("credentials", "K", "UPDATE", {{"name", "s"}}), R"j({"name":"s"})j", false},
  };
  // The pointers refer to elements of cases, so that vector must not grow after this point.
  std::map<std::string, const Case*> by_op;
  for (const auto& c : cases) {
    store_raw(h, c.op);
    by_op[c.op.op_id] = &c;
  }
  auto list = activity(h);
  ASSERT_EQ(list.size(), cases.size());
  for (const auto& e : list) {
    const Case& c = *by_op.at(e.at("opId").get<std::string>());
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.at("changes").dump(), c.changes);
    EXPECT_EQ(e.at("verified"), c.verified);
    const bool by_rita = c.op.author_user_id == rita.user_id;
    EXPECT_EQ(e.at("authorName"), by_rita ? Json("Rita") : Json(nullptr));
    EXPECT_EQ(e.at("authorDeviceId"), c.op.author_device_id);
    // A clock that cannot be parsed gives time 0 instead of failing the whole list.
    EXPECT_EQ(e.at("time"), c.op.hlc == "not a clock" ? 0 : static_cast<std::int64_t>(parse_hlc(c.op.hlc).ms));
  }
  // The expected names are not in alphabetical order, so this pins the order in which the entry's
  // fields are written, unlike the sorted keys inside changes.
  std::vector<std::string> keys;
  for (const auto& [key, value] : list[0].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"opId", "teamId", "targetTable", "recordId", "action", "label", "changes", "time",
                                      "authorName", "authorUserId", "authorDeviceId", "verified", "notKept"}));
}

TEST(Activity, Labels) {
  Host h("activity-labels");
  const std::string& p = h.personal;
  // CD is marked as deleted; its label must still be its name, since the feed also tells of past
  // records.
  h.exec(
      "INSERT INTO connections (id, team_id, name, host, created_at, updated_at, is_deleted) VALUES"
      " ('CW', ?1, 'web', 'h', 1, 1, 0), ('CD', ?1, 'old', 'h', 1, 1, 1)",
      p);
  h.exec(
      "INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at) VALUES ('K', ?, 'cred', 'AGENT', 1, 1)",
      p);
  // Covers the three label forms of a known host: a certificate authority, the default port 22,
  // which is left out, and another port, which is appended.
  h.exec(
      "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at,"
      " is_cert_authority) VALUES ('CA', ?1, '*.corp', 22, 't', 'k', 'f', 1, 1, 1),"
      " ('H22', ?1, 'a.example', 22, 't', 'k', 'f', 1, 1, 0), ('H2222', ?1, 'b.example', 2222, 't', 'k', 'f', 1, 1, 0)",
      p);
  h.exec(
      "INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES"
      " ('T1', ?1, '', 'prod', 1, 1), ('T2', ?1, 'env', 'dev', 1, 1)",
      p);
  Identity bob = generate_identity(new_ulid_string(), new_ulid_string());
  const std::string team = h.create("Ops");
  h.insert_member(team, bob, "Bob", "EDITOR", h.user());
  // Version 7 goes to this user and resolves to a name. NOBODY has no member row, so the label for
  // version 8 falls back to the raw id.
  h.exec(
      "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at)"
      " VALUES (?1, 7, ?2, x'00', ?2, 1), (?1, 8, 'NOBODY', x'00', ?2, 1)",
      team, h.user());
  // Discards the changes queued by the inserts above, so the feed call does not sign them into the
  // log.
  h.exec("DELETE FROM oplog_outbox");

  // A missing record is labelled with its own id. A tag link joins two labels with a middle dot,
  // the bytes C2 B7 in UTF-8; a missing tag shows its id, and a key without a colon leaves the tag
  // part empty.
  struct Case {
    std::string table, record, label;
  } cases[] = {
      {"connections", "CW", "web"},
      {"connections", "CD", "old"},
      {"connections", "GONE", "GONE"},
      {"credentials", "K", "cred"},
      {"known_hosts", "CA", "CA for *.corp"},
      {"known_hosts", "H22", "a.example"},
      {"known_hosts", "H2222", "b.example:2222"},
      {"teams", team, "Ops"},
      {"team_members", bob.user_id, "Bob"},
      {"tags", "T1", "prod"},
      {"tags", "T2", "env:dev"},
      {"connection_tags", "CW:T2", "web \xC2\xB7 env:dev"},
      {"connection_tags", "CW:NOTAG", "web \xC2\xB7 NOTAG"},
      {"connection_tags", "CW", "web \xC2\xB7 "},
      {"team_keys", "7:" + h.user(), "Workspace key for Me"},
      {"team_keys", "8:NOBODY", "Workspace key for NOBODY"},
      {"peers", "P1", "P1"},
  };
  // The operations are written into the personal workspace, even those about rows of the Ops team,
  // so a label must not depend on the two workspaces being the same.
  Remote author{h.me, p};
  std::map<std::string, std::string> expected;
  for (const auto& c : cases) {
    auto op = author.op(c.table, c.record, "UPDATE", Json::object());
    store_raw(h, op);
    expected[op.op_id] = c.label;
  }
  std::map<std::string, std::string> labels;
  for (const auto& e : activity(h, {{"limit", 1000}})) {
    // Skips entries that the setup left in the log. Comparing the two maps afterwards also catches
    // a stored operation that the feed omits.
    if (expected.count(e.at("opId"))) labels[e.at("opId")] = e.at("label");
  }
  EXPECT_EQ(labels, expected);
}

TEST(Activity, TeamOperationsFromAnotherMemberAndAnOutsider) {
  Host h("activity-team");
  Device b("activity-b");
  const std::string team = h.create("Ops");
  h.add_member(team, b, "EDITOR");
  // B needs the team and its own membership before it can write a connection there.
  exchange(h, b, team);
  const std::string conn = b.insert_connection(team, "shared");
  b.flush();
  ASSERT_TRUE(exchange(b, h, team).rejected.empty());

  Identity outsider = generate_identity(new_ulid_string(), new_ulid_string());
  // Starting one millisecond after the last logged operation makes the forged one the newest, so
  // it is expected at index 0 below.
  Remote from_outsider{outsider, team, parse_hlc(h.log_of(team).back().hlc).ms + 1};
  auto forged = from_outsider.op("connections", conn, "UPDATE", {{"name", "forged"}});
  h.on_connection([&](db::Connection& c) { store_remote(c, {forged}); });
  // The operation is kept in the log but marked as not valid. It therefore appears in the feed,
  // while its name is not applied and the label stays shared.
  ASSERT_EQ(*h.scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", forged.op_id), 0);

  auto list = activity(h, {{"recordId", conn}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("opId"), forged.op_id);
  EXPECT_EQ(list[0].at("verified"), false);
  EXPECT_EQ(list[0].at("authorName"), nullptr);
  EXPECT_EQ(list[0].at("label"), "shared");
  EXPECT_EQ(list[1].at("authorUserId"), b.user());
  // The name shown for this member ends with the id's characters from index 20 on.
  EXPECT_EQ(list[1].at("authorName"), "Member " + b.user().substr(20));
  EXPECT_EQ(list[1].at("verified"), true);

  // The record filter is not tied to connections: a user id finds the operation that added the
  // member, with both public keys masked.
  auto member = activity(h, {{"recordId", b.user()}});
  ASSERT_EQ(member.size(), 1u);
  EXPECT_EQ(member[0].at("targetTable"), "team_members");
  EXPECT_EQ(member[0].at("label"), "Member " + b.user().substr(20));
  EXPECT_EQ(member[0].at("changes").at("ed25519_pubkey"), "(public key)");
  EXPECT_EQ(member[0].at("changes").at("x25519_pubkey"), "(public key)");
  EXPECT_EQ(member[0].at("verified"), true);
}

// B, removed while offline, renames a connection: the rename does not count, and the feed, the
// not-kept list and the team record say so; a Reader's and a stranger's operations say why too.
TEST(Activity, OperationsThatDoNotCountSayWhy) {
  Device a("why-a");
  Host b("why-b");
  Device c("why-c");
  // Gives b's settings the device id it signs with; the notKeptIn list below is expected to hold
  // this device's own changes.
  b.exec("INSERT INTO app_settings (key, value) VALUES ('identity.device_id', ?)", b.me.device_id);
  const std::string team = a.found_team("Ops");
  a.add_member(team, b, "EDITOR");
  a.add_member(team, c, "READER");
  ASSERT_TRUE(exchange(a, b, team).rejected.empty());
  const std::string conn = b.insert_connection(team, "db");
  b.flush();
  ASSERT_TRUE(exchange(b, a, team).rejected.empty());

  // One millisecond past the newest operation in b's log at the time of the call. Both calls come
  // before anything is stored, so the extra 10 is what places the stranger after the reader.
  const auto next_ms = [&] { return parse_hlc(b.log_of(team).back().hlc).ms + 1; };
  Remote reader{c.me, team, next_ms()};
  auto by_reader = reader.op("connections", conn, "UPDATE", {{"name", "by-reader"}});
  Remote stranger{generate_identity(new_ulid_string(), new_ulid_string()), team, next_ms() + 10};
  auto by_stranger = stranger.op("connections", conn, "UPDATE", {{"name", "by-stranger"}});
  b.on_connection([&](db::Connection& conn_) { store_remote(conn_, {by_reader, by_stranger}); });

  // The removal records the newest operation of b that a has seen. The insert lies within that
  // mark and still counts; the rename made afterwards does not.
  a.exec(
      "UPDATE team_members SET is_deleted = 1, updated_at = 40, seen_through = (SELECT MAX(hlc) FROM operations_log"
      " WHERE author_user_id = ?1) WHERE team_id = ?2 AND user_id = ?1",
      b.user(), team);
  a.flush();
  // B has not received its removal yet, so the rename is written and signed locally like any other
  // change.
  b.exec("UPDATE connections SET name = 'offline', updated_at = 50 WHERE id = ?", conn);
  b.flush();
  const auto offline = b.log_of(team).back();
  // Makes sure the last log entry is b's rename and not one of the two operations stored above.
  ASSERT_EQ(offline.author_user_id, b.user());
  ASSERT_TRUE(exchange(a, b, team).rejected.empty());
  // Applying the removal takes the rename back, so the row shows the name from the insert again.
  ASSERT_EQ(*b.scalar<std::string>("SELECT name FROM connections WHERE id = ?", conn), "db");

  std::map<std::string, Json> why;
  for (const auto& e : b.ok("list_activity", {{"recordId", conn}})) why[e.at("opId")] = e.at("notKept");
  // The insert, the rename and the two foreign updates.
  ASSERT_EQ(why.size(), 4u);
  EXPECT_EQ(why[offline.op_id], "removed");
  EXPECT_EQ(why[by_reader.op_id], "reader");
  EXPECT_EQ(why[by_stranger.op_id], "pending");
  // With the three known ids removed, the insert remains; its id was not kept. A null notKept
  // means that the operation counts.
  why.erase(offline.op_id);
  why.erase(by_reader.op_id);
  why.erase(by_stranger.op_id);
  EXPECT_EQ(why.begin()->second, nullptr) << "the insert made while a member counts";

  auto mine = b.ok("list_activity", {{"notKeptIn", team}});
  ASSERT_EQ(mine.size(), 1u) << "only this device's own changes: " << mine.dump();
  EXPECT_EQ(mine[0].at("opId"), offline.op_id);
  EXPECT_EQ(b.ok("list_activity", {{"notKeptIn", b.personal}}), Json::array());
  // The team record counts just the offline rename: the reader's and the stranger's updates do not
  // add to it, and other teams stay at 0.
  for (const auto& t : b.ok("list_teams", Json::object())) {
    EXPECT_EQ(t.at("notKept"), t.at("teamId") == team ? 1 : 0) << t.dump();
  }
}

}  // namespace
}  // namespace sc_test
