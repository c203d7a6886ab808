// Teams, members and the exposure report through the dispatcher, on real files and vaults; other
// members are devices whose operations arrive through apply_remote_ops.
#include <map>

#include "core/text.hpp"
#include "membership/invites.hpp"
#include "membership/team_host.hpp"

namespace sc_test {
namespace {

// Runs the team, member, exposure and invite commands through a dispatcher and compares their
// answers, refusal texts and stored rows. Tests set up their data either with the commands
// themselves or with device helpers and plain SQL, which can produce states the commands would
// not. TwoMembers supplies a team of one admin and one editor; tests that need a second device's
// view pass operations between the two with exchange(). Two invite tests call the membership
// functions directly, to pin the link text, the secret's hash and the escaping in the log.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The tables that must hold no row of a team once it is removed from the device. The test filters
// each by team_id, so a table without that column can't join the list; connection_local_state is
// checked apart by its total count.
const char* kTeamTables[] = {"connection_tags", "connections",    "credentials",  "tags",
                             "known_hosts",     "team_members",   "team_keys",    "team_invites",
                             "sync_state",      "operations_log", "oplog_outbox", "teams"};

TEST(Teams, CreateNamesListAndUpdate) {
  Host h("teams-create");
  // The first two names are 128 and 130 bytes long, two bytes per character in UTF-8, so they show
  // that the limit of 64 counts characters and not bytes. The last is wrapped in an em space, a
  // plain space and a tab, which a trim that knew only ASCII would leave partly in place.
  struct Case {
    std::string name;
    std::string error;  // empty: accepted, stored trimmed
  } cases[] = {
      {repeat("\xC3\xA9", 64), ""},
      {repeat("\xC3\xA9", 65), "Team names are 64 characters at most"},
      {"   ", "Give the team a name"},
      {"\xE2\x80\x83 Ops \t", ""},
  };
  std::string ops_id;
  for (const auto& c : cases) {
    auto a = h.call("create_team", {{"name", c.name}, {"description", " d "}});
    // A refused name must create nothing; the list size checked after the loop would show a stray
    // team.
    if (!c.error.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, c.error);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.text;
    auto team = Json::parse(a.text);
    EXPECT_EQ(team.at("name"), std::string(trim_unicode_space(c.name)));
    EXPECT_EQ(team.at("description"), "d");
    EXPECT_EQ(team.at("role"), "ADMIN");
    EXPECT_EQ(team.at("members"), 1);
    EXPECT_EQ(team.at("isPersonal"), false);
    if (team.at("name") == "Ops") ops_id = team.at("teamId").get<std::string>();
  }
  auto teams = h.ok("list_teams", Json::object());
  // The two accepted names plus the Personal workspace, which comes first.
  ASSERT_EQ(teams.size(), 3u);
  EXPECT_EQ(teams[0].at("isPersonal"), true);
  // Ops was created after the accented name yet is listed before it, so the teams after Personal
  // don't follow the order of creation.
  EXPECT_EQ(teams[1].at("teamId"), ops_id);

  // The founder's operation counts, so the founder's later changes count too.
  auto renamed = h.ok("update_team", {{"teamId", ops_id}, {"name", "Ops 2"}, {"description", "x"}});
  EXPECT_EQ(renamed.at("name"), "Ops 2");
  EXPECT_EQ(*h.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE team_id = ? AND valid = 0", ops_id), 0);
  // One operation comes from creating the team and one from the update: a new name and description
  // sent together are logged as a single operation.
  EXPECT_EQ(*h.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE team_id = ? AND target_table = 'teams'",
                                    ops_id),
            2);
  EXPECT_EQ(h.count("oplog_outbox"), 0);

  // Updating the Personal workspace is answered as a success, but the answer still has the old
  // name and description. Callers therefore get no error to react to.
  auto personal = h.ok("update_team", {{"teamId", h.personal}, {"name", "Mine"}, {"description", "y"}});
  EXPECT_EQ(personal.at("name"), teams[0].at("name"));
  EXPECT_EQ(personal.at("description"), teams[0].at("description"));
}

TEST(Teams, RemoveFromDeviceOnlyAfterLeaving) {
  Host h("teams-remove");
  const std::string first = h.create("First");
  const std::string second = h.create("Second");
  const std::string conn = h.insert_connection(first, "web");
  // This row is tied to the team only through its connection, so removing the team has to clear it
  // by that path.
  h.exec("INSERT INTO connection_local_state (connection_id, is_favorite) VALUES (?, 1)", conn);
  h.exec("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES ('T', ?, '', 'v', 1, 1)", first);
  h.exec("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, 'T', ?, 1)", conn, first);
  h.flush();

  // Both refusals come before anything has been left: the first team still has this user as a
  // member, and the Personal workspace is refused for what it is.
  EXPECT_EQ(h.refused("remove_team_from_device", {{"teamId", first}}), "Leave the team first");
  EXPECT_EQ(h.refused("remove_team_from_device", {{"teamId", h.personal}}), "The Personal workspace can't be removed");

  // The list of forgotten teams starts as broken JSON. Removal must neither fail on it nor keep
  // it, but start a new array.
  h.exec("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('teams.forgotten', '{not an array')");
  for (const auto& team : {first, second}) {
    // The user is the sole member of each team, so leaving works although no other admin exists.
    // In TwoMembers a second member remains, and the same call is refused.
    h.ok("leave_team", {{"teamId", team}});
    h.ok("remove_team_from_device", {{"teamId", team}});
    for (const char* table : kTeamTables) {
      EXPECT_EQ(*h.scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {} WHERE team_id = ?", table), team), 0)
          << table;
    }
  }
  EXPECT_EQ(h.count("connection_local_state"), 0);
  auto forgotten = Json::parse(*h.scalar<std::string>("SELECT value FROM app_settings WHERE key = 'teams.forgotten'"));
  // Sorting the two ids with min and max makes the expected list ascending, whichever id is the
  // smaller. It also shows that the second removal added to the list instead of replacing it.
  EXPECT_EQ(forgotten, Json(std::vector<std::string>{std::min(first, second), std::max(first, second)}));
}

// A team whose creator h is its only admin, with b as an editor. The membership is written to h's
// database alone and nothing is exchanged with b, so b lends only its identity to these tests.
struct TwoMembers : ::testing::Test {
  Host h{"members-a"};
  Device b{"members-b"};
  std::string team;
  void SetUp() override {
    team = h.create();
    h.insert_member(team, b.me, "Bob", "EDITOR", h.user());
    h.flush();
  }
  // Leaves the role key out when none is given, so the same helper serves remove_member and
  // set_member_role.
  Json member_args(const std::string& user, const char* role = nullptr) {
    Json j{{"teamId", team}, {"userId", user}};
    if (role) j["role"] = role;
    return j;
  }
};

// The order of calls matters here: h can't step down while it is the only admin, can do so once b
// is an admin, and afterwards has lost the right to change b.
TEST_F(TwoMembers, RolesKeepAnAdmin) {
  EXPECT_EQ(h.refused("set_member_role", member_args(h.user(), "EDITOR")), "A team needs at least one admin");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the message open.
  EXPECT_EQ(h.refused("set_member_role", member_args(b.user(), "OWNER")).rfind("invalid args `role`", 0), 0u);
  h.ok("set_member_role", member_args(b.user(), "ADMIN"));
  h.ok("set_member_role", member_args(h.user(), "EDITOR"));
  EXPECT_EQ(h.role_of(team, h.user()), "EDITOR");
  EXPECT_EQ(h.role_of(team, b.user()), "ADMIN");
  EXPECT_EQ(*h.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE team_id = ? AND valid = 0", team), 0);
  EXPECT_EQ(h.refused("set_member_role", member_args(b.user(), "EDITOR")), "Only a team's admins can do that");
}

TEST_F(TwoMembers, LeavingAndRemoving) {
  // Refused because b would be left in a team without an admin. The same call succeeds further
  // down, when b is gone.
  EXPECT_EQ(h.refused("leave_team", {{"teamId", team}}),
            "You're the team's only admin. Make someone else an admin first.");
  EXPECT_EQ(h.refused("remove_member", member_args(h.user())), "To leave the team yourself, use Leave team");

  // The answer to a removal is already an exposure report: it names who left, and it starts out
  // undismissed.
  auto report = h.ok("remove_member", member_args(b.user()));
  EXPECT_EQ(report.at("removed"), Json(std::vector<std::string>{"Bob"}));
  EXPECT_FALSE(report.at("since").is_null());
  EXPECT_EQ(report.at("dismissed"), false);
  // Removing a member adds a new key version beside the one the team started with, and the old
  // version's rows stay stored, which gives two distinct versions.
  EXPECT_EQ(*h.scalar<std::int64_t>("SELECT COUNT(DISTINCT key_version) FROM team_keys WHERE team_id = ?", team), 2);
  // A removed member counts as absent, so a repeated removal is refused and not silently accepted.
  EXPECT_EQ(h.refused("remove_member", member_args(b.user())), "member not found");
  EXPECT_EQ(h.count("oplog_outbox"), 0);

  h.ok("leave_team", {{"teamId", team}});
  EXPECT_EQ(h.role_of(team, h.user()), std::nullopt);
  EXPECT_EQ(h.refused("leave_team", {{"teamId", team}}), "You're not a member of this team");
}

TEST_F(TwoMembers, ListOrderNamesAndUnknownRoles) {
  Device c("members-c"), d("members-d"), e("members-e");
  h.insert_member(team, c.me, "alice", "EDITOR", h.user());
  // Zed is recorded as added by b, so the list has to resolve that user id to the name Bob and not
  // just report this user as the one who added everybody.
  h.insert_member(team, d.me, "Zed", "READER", b.user());
  // The table's check constraint would reject the role OWNER. It is suspended for this one insert,
  // so that a row with a role the program doesn't know can exist.
  h.exec("PRAGMA ignore_check_constraints = ON");
  h.insert_member(team, e.me, "Odd", "OWNER", h.user());
  h.exec("PRAGMA ignore_check_constraints = OFF");
  h.exec("DELETE FROM oplog_outbox");
  auto list = h.ok("list_team_members", {{"teamId", team}});
  std::vector<std::string> names;
  for (const auto& m : list) names.push_back(m.at("displayName").get<std::string>());
  // This user comes first, the others by name without regard to case: by plain bytes Bob would
  // precede alice. Odd is left out because of the unknown role.
  EXPECT_EQ(names, (std::vector<std::string>{"Me", "alice", "Bob", "Zed"}));
  EXPECT_EQ(list[0].at("isMe"), true);
  // The founder was added by nobody, so the name is null.
  EXPECT_EQ(list[0].at("addedByName"), nullptr);
  EXPECT_EQ(list[1].at("addedByName"), "Me");
  EXPECT_EQ(list[3].at("addedByName"), "Bob");
  EXPECT_EQ(list[2].at("isMe"), false);
  EXPECT_EQ(list[0].at("fingerprint"), key_fingerprint(h.me.signing_key.span()));
  // The member hidden from the list can't be reached by a role change either, even one that would
  // give a known role.
  EXPECT_EQ(h.refused("set_member_role", member_args(e.user(), "EDITOR")), "member not found");
}

// An admin changes another admin's role or membership only when senior to them (the founder,
// then by when they became admin): the commands refuse early, write nothing, and the member list
// carries the reason for each member this admin cannot act on.
TEST(Teams, AJuniorAdminIsRefusedEarlyOnSeniorAdmins) {
  Device f("senior-f"), b("senior-b"), e("senior-e");
  Host h("senior-h");
  const std::string team = f.found_team();
  f.insert_member(team, b.me, "Bob", "ADMIN", f.user());
  // Flushing between the two inserts keeps Bob's membership ahead of Hana's, so Bob became an
  // admin first. The refusals below depend on that order.
  f.flush();
  f.insert_member(team, h.me, "Hana", "ADMIN", f.user());
  f.insert_member(team, e.me, "Eve", "EDITOR", f.user());
  f.flush();
  // Until this exchange h knows nothing of the team f founded. The role is then asserted, because
  // the remaining checks mean nothing unless h is an admin.
  exchange(f, h, team);
  ASSERT_EQ(h.role_of(team, h.user()), "ADMIN");
  // Taken before the refused calls, to show that they add no operation to the log.
  const auto ops = h.count("operations_log");
  auto args = [&](const Device& who, const char* role = nullptr) {
    Json j{{"teamId", team}, {"userId", who.user()}};
    if (role) j["role"] = role;
    return j;
  };
  const std::string only_before_bob = "Only the founder or an admin who became an admin before Bob can ";
  EXPECT_EQ(h.refused("remove_member", args(b)), only_before_bob + "remove Bob.");
  EXPECT_EQ(h.refused("set_member_role", args(b, "EDITOR")), only_before_bob + "change Bob's role.");
  // Here Me is the stored display name of the founder f, not of the user who runs the command, who
  // is called Hana.
  EXPECT_EQ(h.refused("set_member_role", args(f, "READER")),
            "Only the founder or an admin who became an admin before Me can change Me's role.");
  EXPECT_EQ(h.count("operations_log"), ops);
  EXPECT_EQ(h.count("oplog_outbox"), 0);
  EXPECT_EQ(h.role_of(team, b.user()), "ADMIN");

  // Keyed by display name, which works because the four names in this team differ.
  std::map<std::string, Json> refusals;
  for (const auto& m : h.ok("list_team_members", {{"teamId", team}})) {
    refusals[m.at("displayName").get<std::string>()] = m.at("refusal");
  }
  EXPECT_EQ(refusals["Bob"], only_before_bob + "remove Bob.");
  EXPECT_EQ(refusals["Me"], "Only the founder or an admin who became an admin before Me can remove Me.");
  // A null refusal means that this admin may act on the member. Eve is only an editor, and Hana is
  // the admin's own row.
  EXPECT_EQ(refusals["Eve"], nullptr);
  EXPECT_EQ(refusals["Hana"], nullptr);

  h.ok("set_member_role", args(e, "READER"));
  // Eve becomes an admin through h, hence later than h, and is therefore junior: h may still
  // remove her, unlike Bob.
  h.ok("set_member_role", args(e, "ADMIN"));
  EXPECT_EQ(h.role_of(team, e.user()), "ADMIN");
  h.ok("remove_member", args(e));
  EXPECT_FALSE(h.role_of(team, e.user()));
  EXPECT_EQ(*h.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE team_id = ? AND valid = 0", team), 0);
}

TEST(Exposure, DeparturesAndTheSecretsTheyCouldKnow) {
  Host h("exposure");
  const std::string team = h.create();
  // Only the milliseconds vary between these clocks, so the small numbers used below, such as 100
  // and 200, decide their order alone.
  auto clock = [](int ms) { return format_hlc({static_cast<std::uint64_t>(ms), 0, "D"}); };
  // Adds a member and marks them deleted with plain SQL. The time of leaving exists only as the
  // is_deleted entry in field_clocks; without removed_at the entry is missing and the time is
  // unknown.
  auto member = [&](const std::string& name, std::optional<int> removed_at) {
    Identity who = generate_identity(new_ulid_string(), "X");
    h.insert_member(team, who, name, "EDITOR", h.user());
    Json clocks = Json::object();
    if (removed_at) clocks["is_deleted"] = clock(*removed_at);
    h.exec("UPDATE team_members SET is_deleted = 1, field_clocks = ? WHERE user_id = ?", clocks.dump(), who.user_id);
  };
  // Stores a credential whose created_at and updated_at columns are 1 in every case, so
  // differences in the report must come from the field clocks. Without a secret the column is
  // null; otherwise one byte is enough, since the report never shows it.
  auto credential = [&](const std::string& name, const char* type, bool secret, std::optional<int> created,
                        std::optional<int> secret_at, bool deleted = false) {
    Json clocks = Json::object();
    if (created) clocks["created_at"] = clock(*created);
    if (secret_at) clocks["encrypted_secret"] = clock(*secret_at);
    h.exec(
        "INSERT INTO credentials (id, team_id, name, cred_type, encrypted_secret, created_at, updated_at,"
        " is_deleted, field_clocks) VALUES (?, ?, ?, ?, ?, 1, 1, ?, ?)",
        "C-" + name, team, name, type, secret ? std::optional<db::Blob>(db::Blob{1}) : std::nullopt, deleted ? 1 : 0,
        clocks.dump());
  };
  auto empty = h.ok("team_exposure", {{"teamId", team}});
  EXPECT_EQ(empty, Json::parse(R"({"removed":[],"since":null,"credentials":[],"dismissed":false})"));
  h.ok("dismiss_exposure", {{"teamId", team}});
  // With nobody removed there is nothing to dismiss, so no marker is stored that could hide a
  // later report.
  EXPECT_EQ(h.count("app_settings WHERE key LIKE 'teams.exposure_seen.%'"), 0);

  // Inserted in neither name nor time order, so the order in the report must come from the report
  // itself.
  member("Later", 200);
  member("Earlier", 100);
  member("Unclocked", std::nullopt);
  credential("before", "PASSWORD", true, 50, 50);
  credential("between", "KEY", true, 150, 150);
  credential("rotated between", "PASSWORD", true, 50, 150);
  credential("rotated after", "PASSWORD", true, 50, 250);
  credential("created after", "PASSWORD", true, 250, 250);
  credential("agent", "AGENT", false, 50, std::nullopt);
  credential("deleted", "PASSWORD", true, 50, 50, true);
  credential("no clock", "KEY", true, std::nullopt, std::nullopt);
  h.exec("DELETE FROM oplog_outbox");

  // The latest known departure, 200, becomes since. Credentials created at 50 or 150 are listed,
  // the one from 250 is not, and neither are the deleted one and the one without a secret. A
  // secret changed at 250 counts as rotated; one changed at 150 doesn't, because Later was still a
  // member until 200. Missing clocks are read cautiously: Unclocked leads the departures, and the
  // credential without clocks is listed as not rotated.
  auto report = h.ok("team_exposure", {{"teamId", team}});
  EXPECT_EQ(report, Json::parse(R"({"removed":["Unclocked","Earlier","Later"],"since":200,"credentials":[
      {"id":"C-before","name":"before","credType":"PASSWORD","rotated":false},
      {"id":"C-between","name":"between","credType":"KEY","rotated":false},
      {"id":"C-no clock","name":"no clock","credType":"KEY","rotated":false},
      {"id":"C-rotated after","name":"rotated after","credType":"PASSWORD","rotated":true},
      {"id":"C-rotated between","name":"rotated between","credType":"PASSWORD","rotated":false}],
      "dismissed":false})"));

  h.ok("dismiss_exposure", {{"teamId", team}});
  EXPECT_EQ(h.ok("team_exposure", {{"teamId", team}}).at("dismissed"), true);
}

TEST(Exposure, ALaterRemovalFromAnotherAdminShowsTheReportAgain) {
  Host h("exposure-again");
  Device b("exposure-b"), c("exposure-c"), d("exposure-d");
  const std::string team = h.create();
  h.insert_member(team, b.me, "B", "ADMIN", h.user());
  h.insert_member(team, c.me, "C", "EDITOR", h.user());
  h.insert_member(team, d.me, "D", "EDITOR", h.user());
  h.flush();
  h.ok("remove_member", {{"teamId", team}, {"userId", c.user()}});
  h.ok("dismiss_exposure", {{"teamId", team}});
  EXPECT_EQ(h.ok("team_exposure", {{"teamId", team}}).at("dismissed"), true);

  // The first exchange gives b the team and its admin role, which b needs before it can remove D.
  // The second brings that removal back to h.
  exchange(h, b, team);
  b.set_member_deleted(team, d.user(), true);
  exchange(b, h, team);
  auto report = h.ok("team_exposure", {{"teamId", team}});
  // Dismissing covers only the departures known at that moment, so D's removal brings the report
  // back, and it names C again as well.
  EXPECT_EQ(report.at("dismissed"), false);
  EXPECT_EQ(report.at("removed"), (Json(std::vector<std::string>{"C", "D"})));
}

}  // namespace
}  // namespace sc_test

namespace sc_test {
namespace {

TEST(Invites, LinkTextAndSecretHash) {
  membership::InviteLink link{
      "01ABC.0f0f",         "01INV",  "00112233445566778899aabbccddeeff", Role::Editor, 1700000000000,
      "Ops & Dev \xC3\xA9", "Me Too", "ab12@10.0.0.1:7,[::1]:8"};
  // An unescaped ampersand in the team name would end the parameter early, so it becomes %26. The
  // accented letter is escaped as its two UTF-8 bytes, and the separators inside the peer list are
  // escaped too, while dots stay as they are.
  EXPECT_EQ(
      membership::invite_link_text(link),
      "spindlecrest://invite?v=1&team=01ABC.0f0f&id=01INV&secret=00112233445566778899aabbccddeeff&role=EDITOR"
      "&exp=1700000000000&name=Ops%20%26%20Dev%20%C3%A9&from=Me%20Too&peer=ab12%4010.0.0.1%3A7%2C%5B%3A%3A1%5D%3A8");
  auto hash = membership::invite_secret_hash("00112233445566778899aabbccddeeff");
  // A fixed digest pins how the hash is computed. If that changed, hashes already stored in
  // team_invites would no longer match the secrets in their links.
  EXPECT_EQ(to_hex(hash), "ea30c350b8a58b0d3d3d8cda76c1f02cf443bc0b5e8bd61e3d58518bef09114f");
}

TEST(Invites, CreateListRevoke) {
  Host h("invites");
  Device b("invites-b");
  const std::string team = h.create("Ops");
  h.add_member(team, b, "EDITOR");
  Json args{{"teamId", team}, {"role", "EDITOR"}, {"hours", 1}};
  const char* off = "Turn on peer networking first: the invite tells the new member how to reach you";
  EXPECT_EQ(h.refused("create_invite", args), off);
  // An unknown team and a duration of zero get the same refusal, so the check for networking comes
  // before both of those.
  EXPECT_EQ(h.refused("create_invite", {{"teamId", "NO-SUCH-TEAM"}, {"role", "EDITOR"}, {"hours", 0}}), off);

  *h.state.net.share_address_set.lock() = "ab12@10.0.0.1:7";
  // Zero and a negative number fall below the range, and 169 is one hour above the 168 hours of
  // seven days.
  for (int hours : {0, -5, 169}) {
    args["hours"] = hours;
    EXPECT_EQ(h.refused("create_invite", args), "An invite lasts between 1 hour and 7 days") << hours;
  }
  std::string used_id;
  // Both ends of the range are accepted. The expiry is the creation time plus the hours in
  // milliseconds: 3,600,000 for one hour and 604,800,000 for 168.
  for (int hours : {1, 168}) {
    args["hours"] = hours;
    auto out = h.ok("create_invite", args);
    const auto& invite = out.at("invite");
    EXPECT_EQ(invite.at("expiresAt").get<std::int64_t>() - invite.at("createdAt").get<std::int64_t>(),
              std::int64_t{hours} * 3'600'000);
    EXPECT_EQ(invite.at("revoked"), false);
    EXPECT_EQ(invite.at("usedByName"), nullptr);
    const std::string token = out.at("token");
    const std::string prefix =
        "spindlecrest://invite?v=1&team=" + team + "&id=" + invite.at("id").get<std::string>() + "&secret=";
    ASSERT_EQ(token.rfind(prefix, 0), 0u) << token;
    // The secret differs with each invite, so it is cut out by position, 32 characters after the
    // known prefix, and the text on both sides of it is compared exactly.
    const std::string secret = token.substr(prefix.size(), 32);
    EXPECT_EQ(token.substr(prefix.size() + 32),
              fmt::format("&role=EDITOR&exp={}&name=Ops&from=Me&peer=ab12%4010.0.0.1%3A7",
                          invite.at("expiresAt").get<std::int64_t>()));
    auto stored =
        h.scalar<db::Blob>("SELECT secret_hash FROM team_invites WHERE id = ?", invite.at("id").get<std::string>());
    // The row must hold the hash of the very secret handed out in the link.
    auto expected = membership::invite_secret_hash(secret);
    EXPECT_EQ(*stored, db::Blob(expected.begin(), expected.end()));
    used_id = invite.at("id").get<std::string>();
  }

  EXPECT_EQ(h.count("oplog_outbox"), 0);

  // A used invite stays unrevoked; an unknown id is silent.
  h.exec("UPDATE team_invites SET used_by = 'U', used_by_name = 'Una', used_at = 5 WHERE id = ?", used_id);
  h.ok("revoke_invite", {{"id", used_id}});
  h.ok("revoke_invite", {{"id", "NO-SUCH-INVITE"}});
  // Creation times run from 0 to 54 and ids from OLD100 to OLD154. Starting at 100 keeps the ids
  // equally long.
  for (int i = 0; i < 55; ++i) {
    h.exec(
        "INSERT INTO team_invites (id, team_id, role, secret_hash, created_at, expires_at) VALUES (?, ?, 'READER', x'00', ?, ?)",
        "OLD" + std::to_string(100 + i), team, i, i + 1);
  }
  // Invites made in one millisecond: the later id comes first.
  h.exec("UPDATE team_invites SET created_at = 1000 WHERE id NOT LIKE 'OLD%'");
  auto list = h.ok("list_invites", {{"teamId", team}});
  // Of the 57 rows the 50 newest are returned: the two made by the command, then OLD154 down to
  // OLD107.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0].at("id"), used_id);
  EXPECT_EQ(list[0].at("usedByName"), "Una");
  EXPECT_EQ(list[0].at("usedAt"), 5);
  EXPECT_EQ(list[0].at("revoked"), false);
  EXPECT_EQ(list[2].at("id"), "OLD154");
}

TEST(Invites, RefusalsAreLoggedWithPeerTextEscaped) {
  LogCapture logs;
  // A line break in the name could make one log entry look like two, the second one forged. It
  // must be logged as a backslash and an n, and the control byte in the user id as \x01.
  membership::InviteContext who{"T", "I", "Eve\nteam T: forged", "U\x01"};
  auto error = membership::refuse_invite(who, "This invite has expired.");
  EXPECT_EQ(error.display(), "This invite has expired.");
  // refuse_invite returns its error, while require_invite_role throws it when there is no role.
  // Both leave one line in the log.
  try {
    membership::require_invite_role(std::nullopt, who);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "This invite isn't valid.");
  }
  // A known role is handed back unchanged and logs nothing, which is why just two lines are
  // expected below.
  EXPECT_EQ(membership::require_invite_role(Role::Reader, who), Role::Reader);
  EXPECT_EQ(logs.texts(log::kMembership),
            (std::vector<std::string>{
                "team T: invite I from Eve\\nteam T: forged (U\\x01) refused: This invite has expired.",
                "team T: invite I from Eve\\nteam T: forged (U\\x01) refused: This invite isn't valid."}));
}

}  // namespace
}  // namespace sc_test
