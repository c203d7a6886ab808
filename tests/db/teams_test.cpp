/*
 * Exercises the workspace queries and permission guards against a migrated database holding a
 * small cast of teams. The fixture gives ME a different standing in each team, and the tests read
 * that standing back through roles, guards, listings, key lookups and the operations log. Calls
 * are coroutines driven to their end by block_on, and refusals are compared by their display text.
 * Tests may change the rows freely, because each one gets its own fixture object and SetUp run.
 */
#include <gtest/gtest.h>

#include "db/teams.hpp"
#include "db/users.hpp"
#include "db_fixture.hpp"

using namespace spindlecrest;
using namespace spindlecrest::db;

namespace {

// Turns a refusal into comparable text, so one table can hold both outcomes: the AppError's
// display text, or "allowed" when the task finishes. Other exception types are not caught and fail
// the test. The task is taken by value and moved on because block_on consumes it.
std::string error_of(Task<void> task) {
  try {
    block_on(std::move(task));
  } catch (const AppError& e) {
    return e.display();
  }
  return "allowed";
}

// Takes a Handle so that both the database and an open transaction can be asked. "none" stands for
// an empty result, whether the member row is missing or deleted, or the team itself is deleted or
// unknown.
std::string role_of(Handle& db, const std::string& team) {
  auto r = block_on(my_role(db, team));
  return r ? std::string(role_text(*r)) : "none";
}

// The local user ME in workspaces of every kind; OTHER is a second live member of some.
struct Workspaces : ::testing::Test {
  sc_test::MigratedDb d{"teams"};
  std::string personal;

  void SetUp() override {
    // The Personal row already exists once the fixture's database is built; nothing below inserts
    // it. Its id is read here instead of being written into the tests as a constant.
    personal = block_on(personal_team_id(d.db()));
    block_on(d.db().with([](Connection& c) {
      // This setting is what makes ME the local user. The guard test deletes it later to show the
      // state before an identity exists.
      c.execute("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', 'ME')");
      auto team = [&](const char* id, const char* name, int deleted, int key_version) {
        c.execute(
            "INSERT INTO teams (team_id, name, key_version, created_at, updated_at, is_deleted) VALUES (?, ?, ?, 1, 1, ?)",
            id, name, key_version, deleted);
      };
      auto member = [&](const char* team_id, const char* user, const char* role, int deleted) {
        c.execute(
            "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, "
            "created_at, updated_at, is_deleted) VALUES (?, ?, ?, ?, zeroblob(32), zeroblob(32), 1, 1, ?)",
            team_id, user, user, role, deleted);
      };
      // Version 2 lets the key test tell a current key from an outdated one; the other teams stay
      // at 0.
      team("A", "alpha", 0, 2);
      team("B", "Beta", 0, 0);
      team("C", "charlie", 0, 0);
      team("D", "delta", 0, 0);
      // F and D separate the two deletion flags. F is a deleted team in which ME's member row is
      // still live, D a live team in which ME's row is deleted. Either flag alone must take the
      // role away.
      team("F", "foxtrot", 1, 0);
      team("G", "golf", 0, 0);
      member("A", "ME", "ADMIN", 0);
      member("A", "OTHER", "READER", 0);
      member("B", "ME", "EDITOR", 0);
      member("C", "ME", "READER", 0);
      member("D", "ME", "ADMIN", 1);  // left
      member("D", "OTHER", "ADMIN", 0);
      member("F", "ME", "ADMIN", 0);
      member("G", "OTHER", "EDITOR", 0);
    }));
  }
};

}  // namespace

TEST_F(Workspaces, GuardsByWorkspaceAndSituation) {
  const std::string no_member = "You're no longer a member of this team";
  const std::string reader = "You're a Reader in this team, so you can't change it";
  const std::string admins = "Only a team's admins can do that";
  // The expected role and the two guard results stand side by side for each workspace.
  // require_writer tells a Reader apart from someone who is no member, while require_admin answers
  // everybody below admin with the same sentence. An unknown or empty id is treated like a team ME
  // never joined.
  struct Case {
    std::string team;
    const char* situation;
    std::string role, writer, admin;
  } cases[] = {
      {personal, "Personal, no member rows", "ADMIN", "allowed", "allowed"},
      {"A", "admin", "ADMIN", "allowed", "allowed"},
      {"B", "editor", "EDITOR", "allowed", admins},
      {"C", "reader", "READER", reader, admins},
      {"D", "left the team", "none", no_member, admins},
      {"F", "soft-deleted team", "none", no_member, admins},
      {"G", "never a member", "none", no_member, admins},
      {"nope", "no such team", "none", no_member, admins},
      {"", "empty id", "none", no_member, admins},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    EXPECT_EQ(role_of(d.db(), c.team), c.role);
    EXPECT_EQ(error_of(require_writer(d.db(), c.team)), c.writer);
    EXPECT_EQ(error_of(require_admin(d.db(), c.team)), c.admin);
  }

  // Before any identity exists only the Personal workspace is writable.
  block_on(d.db().execute("DELETE FROM app_settings WHERE key = 'identity.user_id'"));
  EXPECT_EQ(role_of(d.db(), personal), "ADMIN");
  EXPECT_EQ(error_of(require_writer(d.db(), "A")), no_member);
  // Without an identity no shared team can have a role, so a role must be present exactly on the
  // Personal entry.
  for (auto& t : block_on(query_teams(d.db()))) EXPECT_EQ(t.role.has_value(), t.is_personal) << t.team_id;
}

TEST_F(Workspaces, ListingOrderRolesAndMembers) {
  // Personal comes first and the deleted team F is absent. "Beta" stands between "alpha" and
  // "charlie", which a plain byte order of the names would not give, as capitals sort before small
  // letters. D counts one member because ME's deleted row is left out, and its role is null
  // although the team is still listed.
  auto teams = block_on(query_teams(d.db()));
  std::vector<std::string> listed;
  for (auto& t : teams) listed.push_back(Json(t).dump());
  EXPECT_EQ(
      listed,
      (std::vector<std::string>{
          R"({"teamId":")" + personal +
              R"(","name":"Personal","description":"Your private vault","isPersonal":true,"role":"ADMIN","members":1,"removed":false,"notKept":0})",
          R"({"teamId":"A","name":"alpha","description":"","isPersonal":false,"role":"ADMIN","members":2,"removed":false,"notKept":0})",
          R"({"teamId":"B","name":"Beta","description":"","isPersonal":false,"role":"EDITOR","members":1,"removed":false,"notKept":0})",
          R"({"teamId":"C","name":"charlie","description":"","isPersonal":false,"role":"READER","members":1,"removed":false,"notKept":0})",
          R"({"teamId":"D","name":"delta","description":"","isPersonal":false,"role":null,"members":1,"removed":false,"notKept":0})",
          R"({"teamId":"G","name":"golf","description":"","isPersonal":false,"role":null,"members":1,"removed":false,"notKept":0})",
      }));
  EXPECT_EQ(block_on(find_team(d.db(), "B")).name, "Beta");
  // The lambda wraps the call into the Task<void> that error_of takes. Its reference captures stay
  // valid because the temporary lambda lives until the full expression ends, and error_of has run
  // the task to completion by then.
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await find_team(d.db(), "F"); }()), "workspace not found");
}

TEST_F(Workspaces, ResolvingTheWorkspaceOfAWrite) {
  EXPECT_EQ(block_on(resolve_workspace(d.db(), std::nullopt)), personal);
  // ME is only a Reader in C, yet the id resolves: resolving checks that the workspace exists, and
  // the right to write is a matter for require_writer.
  EXPECT_EQ(block_on(resolve_workspace(d.db(), std::string("C"))), "C");
  // Only an absent id falls back to Personal. An empty string is an id that was given, so it is
  // refused like an unknown one.
  for (const char* id : {"F", "", "nope"}) {
    EXPECT_EQ(error_of([&]() -> Task<void> { co_await resolve_workspace(d.db(), std::string(id)); }()),
              "workspace not found");
  }
  // Inside a transaction the same calls see its own changes.
  {
    // The transaction is never committed. Leaving the block drops the update, which is why the
    // lookup after it finds the Personal row again.
    auto tx = block_on(d.db().begin());
    block_on(tx.execute("UPDATE teams SET is_deleted = 1 WHERE is_personal = 1"));
    EXPECT_EQ(error_of([&]() -> Task<void> { co_await resolve_workspace(tx, std::nullopt); }()),
              "personal workspace not found");
    EXPECT_EQ(role_of(tx, personal), "none");
  }
  EXPECT_EQ(block_on(personal_team_id(d.db())), personal);
  // With two live Personal rows the oldest one answers.
  block_on(d.db().execute(
      "INSERT INTO teams (team_id, name, is_personal, created_at, updated_at) VALUES ('0000', 'Personal', 1, 9e15, 9e15)"));
  // With created_at at 9e15 the inserted row is the younger one, so the id read in SetUp must
  // still be the answer.
  EXPECT_EQ(block_on(personal_team_id(d.db())), personal);
}

TEST_F(Workspaces, CurrentKeysAndSharedWorkspaces) {
  block_on(d.db().with([](Connection& c) {
    auto key = [&](const char* team, int version, const char* user) {
      c.execute(
          "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at) "
          "VALUES (?, ?, ?, zeroblob(80), 'ME', 1)",
          team, version, user);
    };
    key("A", 2, "OTHER");  // current
    key("A", 1, "ME");     // an older version only
    key("F", 0, "OTHER");  // deleted team
    key("G", 0, "OTHER");
  }));
  // A is at version 2, so OTHER's key at 2 counts and ME's key at 1 does not. F's key matches its
  // version 0, but the team is deleted.
  EXPECT_TRUE(block_on(holds_current_key(d.db(), "A", "OTHER")));
  EXPECT_FALSE(block_on(holds_current_key(d.db(), "A", "ME")));
  EXPECT_FALSE(block_on(holds_current_key(d.db(), "F", "OTHER")));
  EXPECT_EQ(block_on(teams_holding_current_key(d.db(), "OTHER")), (std::vector<std::string>{"A", "G"}));
  // D appears here but not among the key holders: OTHER is a live member there without any key.
  // Sharing therefore does not depend on holding a key.
  EXPECT_EQ(block_on(teams_shared_with(d.db(), "OTHER")), (std::vector<std::string>{"A", "D", "G"}));
  // A counts for ME through the live member row, although ME's key is outdated. D is missing
  // because that row is deleted and no key is held.
  EXPECT_EQ(block_on(teams_shared_with(d.db(), "ME")), (std::vector<std::string>{"A", "B", "C"}));
}

// Who removed whom: the latest DELETE of a member row counts, and only when another member wrote it.
TEST_F(Workspaces, ARemovalIsTheLatestDeleteOfTheMemberRowByAnotherMember) {
  struct Step {
    const char* author;
    const char* action;
  };
  struct Case {
    const char* situation;
    std::vector<Step> ops;  // on ME's row, in log order
    int row_deleted;
    bool removed;
  } cases[] = {
      {"removed by an admin", {{"OTHER", "INSERT"}, {"OTHER", "DELETE"}}, 1, true},
      {"left", {{"OTHER", "INSERT"}, {"ME", "DELETE"}}, 1, false},
      {"removed, then left on another device", {{"OTHER", "DELETE"}, {"ME", "DELETE"}}, 1, false},
      {"left, then removed", {{"ME", "DELETE"}, {"OTHER", "DELETE"}}, 1, true},
      {"removed, then added back", {{"OTHER", "DELETE"}, {"OTHER", "UPDATE"}}, 0, false},
      {"a row deleted without an operation here", {}, 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    // Each case gets its own team, R0 to R5, in the same database, so operations of one case
    // cannot decide another.
    const std::string team = "R" + std::to_string(n++);
    block_on(d.db().with([&](Connection& conn) {
      conn.execute("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES (?, 'r', 1, 1)", team);
      conn.execute(
          "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, "
          "created_at, updated_at, is_deleted) VALUES (?, 'ME', 'ME', 'EDITOR', zeroblob(32), zeroblob(32), 1, 1, ?)",
          team, c.row_deleted);
      // ME still holds the key it had: a member who left still syncs until the leave went out.
      conn.execute(
          "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at) "
          "SELECT team_id, key_version, 'ME', zeroblob(80), 'OTHER', 1 FROM teams WHERE team_id = ?",
          team);
      int k = 0;
      // Every operation carries the same hlc, so that column cannot tell which is the latest. The
      // insertion order does, and the op_id suffixes follow it.
      for (const auto& op : c.ops) {
        conn.execute(
            "INSERT INTO operations_log (op_id, team_id, target_table, record_id, action, payload_json, hlc, "
            "author_user_id, author_device_id, signature, received_at) "
            "VALUES (?, ?, 'team_members', 'ME', ?, '{}', 'h', ?, 'D', x'00', 1)",
            team + "-" + std::to_string(k++), team, op.action, op.author);
      }
      // Another member's removal is no removal of ME.
      conn.execute(
          "INSERT INTO operations_log (op_id, team_id, target_table, record_id, action, payload_json, hlc, "
          "author_user_id, author_device_id, signature, received_at) "
          "VALUES (?, ?, 'team_members', 'OTHER', 'DELETE', '{}', 'h', 'ME', 'D', x'00', 1)",
          team + "-other", team);
    }));
    // Four queries have to agree on the same fact: a removal has a position, marks the team as
    // removed, lists it under teams_removed_from and takes it out of teams_shared_with. In the
    // "left" case the row is deleted as well, but ME wrote the DELETE and holds a current key, so
    // the team still counts as shared.
    const auto position = block_on(removal_position(d.db(), team, "ME"));
    EXPECT_EQ(position.has_value(), c.removed);
    EXPECT_EQ(block_on(find_team(d.db(), team)).removed, c.removed);
    auto removed_from = block_on(teams_removed_from(d.db(), "ME"));
    // Teams of earlier cases remain in the lists, so only this team's entries are counted; a count
    // of 1 also rules out duplicates.
    EXPECT_EQ(std::count(removed_from.begin(), removed_from.end(), team), c.removed ? 1 : 0);
    auto shared = block_on(teams_shared_with(d.db(), "ME"));
    EXPECT_EQ(std::count(shared.begin(), shared.end(), team), c.removed ? 0 : 1);
    // The log does hold a DELETE of OTHER written by ME, but without a member row the operation
    // alone gives no position.
    EXPECT_FALSE(block_on(removal_position(d.db(), team, "OTHER")).has_value()) << "OTHER has no row here";
  }
}

TEST_F(Workspaces, UsersByIdAndRoleTexts) {
  // The two keys differ in content, so mixing up the columns would show.
  block_on(
      d.db().execute("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
                     "VALUES ('U1', 'Ann', ?, ?, 1, 1)",
                     Blob(32, 1), Blob(32, 2)));
  auto u = block_on(get_user(d.db(), "U1"));
  EXPECT_EQ(u.display_name, "Ann");
  EXPECT_EQ(u.ed25519_pubkey, Blob(32, 1));
  EXPECT_EQ(u.x25519_pubkey, Blob(32, 2));
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await get_user(d.db(), "U2"); }()), "user not found");
  for (auto role : {Role::Reader, Role::Editor, Role::Admin}) EXPECT_EQ(parse_role(role_text(role)), role);
  // Role texts match exactly: neither letter case nor surrounding space is forgiven.
  for (const char* text : {"admin", "Admin", " ADMIN", "OWNER", ""}) EXPECT_FALSE(parse_role(text)) << text;
}
