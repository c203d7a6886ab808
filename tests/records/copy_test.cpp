/*
 * Copies connections into a shared workspace and checks what comes along with them: their jump
 * hosts, credentials and tags. Connections are created outside that workspace with dispatcher
 * commands, copied with copy_connections, then read back by name or straight from the tables. The
 * second test checks that a refused copy leaves the target workspace empty.
 */
#include "credentials/credential_store.hpp"
#include "records/records_fixture.hpp"

using namespace spindlecrest;

namespace {

struct Copy : sc_test::RecordsFixture {
  // Initialized after the base fixture's constructor has run, so the commands are registered and
  // the vault is unlocked before add_team adds rows and a key.
  std::string team = add_team("Team", "EDITOR");

  // Entries in `extra` are merged over the defaults and replace those with the same key.
  std::string connection(const std::string& name, Json extra = Json::object()) {
    Json input = {{"name", name}, {"host", name + ".internal"}};
    input.update(extra);
    return ok("create_connection", {{"input", input}})["id"];
  }
  // Keyed by name, so the tests give their connections distinct names; two copies with one name
  // would count once.
  std::map<std::string, Json> in_team() {
    std::map<std::string, Json> out;
    for (auto& c : ok("list_connections", {{"teamId", team}})) out[c["name"]] = c;
    return out;
  }
};

}  // namespace

TEST_F(Copy, JumpHostsCredentialsAndTagsArriveInAValidOrder) {
  auto cred = ok("create_credential", {{"input", {{"name", "pw"}, {"credType", "PASSWORD"}, {"password", "s3cret"}}}});
  auto env = ok("create_tag", {{"input", {{"key", "env"}, {"value", "prod"}, {"color", "red"}}}})["id"];
  // Differs from env:prod only in case and has no colour yet. The copy links to this tag instead
  // of adding another.
  auto theirs = ok("create_tag", {{"input", {{"teamId", team}, {"key", "ENV"}, {"value", "Prod"}}}})["id"];
  auto c = connection("c");
  auto b = connection("b", {{"jumpHostId", c}, {"credentialId", cred["id"]}});
  auto a =
      connection("a", {{"jumpHostId", b},
                       {"credentialId", cred["id"]},
                       {"tagIds", {env}},
                       {"portForwards", {{{"kind", "local"}, {"bindPort", 1}, {"destHost", "d"}, {"destPort", 2}}}}});
  ok("set_favorites", {{"ids", {a}}, {"favorite", true}});
  auto ops = operations();

  // `a` is listed twice and `c` not at all, yet the count is 3: duplicates collapse, and `c`
  // follows as the jump host of `b`. Both users of the credential share one copy, and no tag is
  // new.
  auto counts = ok("copy_connections", {{"ids", {a, a, b}}, {"teamId", team}});
  EXPECT_EQ(counts.dump(), R"({"connections":3,"credentials":1,"tags":0})");
  // An empty outbox beside a longer log shows that the copy's changes became operations before the
  // command returned.
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_GT(operations(), ops);

  auto copies = in_team();
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies["a"]["jumpHostId"], copies["b"]["id"]);
  EXPECT_EQ(copies["b"]["jumpHostId"], copies["c"]["id"]);
  EXPECT_EQ(copies["c"]["jumpHostId"], nullptr);
  EXPECT_EQ(copies["a"]["tagIds"], Json::array({theirs}));
  EXPECT_EQ(copies["a"]["isFavorite"], false);
  EXPECT_EQ(copies["a"]["portForwards"].size(), 1u);
  // The tag already in the team had no colour, so it took the one of the copied tag.
  EXPECT_EQ(scalar<std::string>("SELECT color FROM tags WHERE id = ?", theirs.get<std::string>()), "red");

  // Every jump host's operation comes before the operations of the connections that use it.
  std::vector<std::string> order;
  for (auto& r : block_on(state.db->query(
           "SELECT record_id FROM operations_log WHERE target_table = 'connections' AND team_id = ? ORDER BY rowid",
           team))) {
    order.push_back(r.get<std::string>(0));
  }
  // Gives the index of the first operation for that copy, or order.size() if it has none.
  auto pos = [&](const char* name) {
    return std::find(order.begin(), order.end(), copies[name]["id"].get<std::string>()) - order.begin();
  };
  EXPECT_LT(pos("c"), pos("b"));
  EXPECT_LT(pos("b"), pos("a"));

  // The credential is sealed anew for the team: other bytes, same secret.
  std::string copied = copies["a"]["credentialId"];
  EXPECT_EQ(copies["b"]["credentialId"], copied);
  EXPECT_EQ(scalar<std::string>("SELECT team_id FROM credentials WHERE id = ?", copied), team);
  EXPECT_NE(
      scalar<std::string>("SELECT hex(encrypted_secret) FROM credentials WHERE id = ?", copied),
      scalar<std::string>("SELECT hex(encrypted_secret) FROM credentials WHERE id = ?", cred["id"].get<std::string>()));
  auto secret = block_on(load_credential_secret(*state.db, *state.vault, copied));
  ASSERT_TRUE(secret.password.has_value());
  EXPECT_EQ(secret.password->str(), "s3cret");

  // The copies already live in the target, so nothing remains to copy. An unknown id ends in the
  // same message.
  std::vector<std::string> copy_ids;
  for (auto& [name, conn] : copies) copy_ids.push_back(conn["id"]);
  EXPECT_EQ(refused("copy_connections", {{"ids", copy_ids}, {"teamId", team}}),
            "Those connections are already in that workspace");
  EXPECT_EQ(refused("copy_connections", {{"ids", {"unknown"}}, {"teamId", team}}),
            "Those connections are already in that workspace");
}

TEST_F(Copy, RefusalsLeaveNothing) {
  auto reader = add_team("Readers", "READER");
  auto a = connection("a");
  EXPECT_EQ(refused("copy_connections", {{"ids", {a}}, {"teamId", reader}}),
            "You're a Reader in this team, so you can't change it");
  EXPECT_EQ(refused("copy_connections", {{"ids", {a}}, {"teamId", "nope"}}), "workspace not found");

  // A locked vault stops a copy that needs a secret before anything is written.
  auto cred = ok("create_credential", {{"input", {{"name", "pw"}, {"credType", "PASSWORD"}, {"password", "x"}}}});
  auto b = connection("b", {{"credentialId", cred["id"]}});
  // Replaces the unlocked vault, so the secret of `b` can no longer be opened and sealed for the
  // team.
  state.vault = new_vault();
  EXPECT_EQ(refused("copy_connections", {{"ids", {b}}, {"teamId", team}}), "crypto error: the vault is locked");
  EXPECT_EQ(in_team().size(), 0u);
}
