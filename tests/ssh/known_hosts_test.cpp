/*
 * Drives the commands that list, add and delete known hosts, then the two database lookups that
 * choose a workspace to store into and collect the authority fingerprints for a host. Rows are
 * inserted by SQL where a test needs a state of its own, and through the command where its answer
 * is under test. The tests compare operation and outbox counts around the calls, so the order of
 * inserts and commands within a test matters.
 */
#include <sstream>

#include "credentials/keygen.hpp"
#include "records/records_fixture.hpp"
#include "ssh/known_hosts.hpp"

using namespace spindlecrest;

namespace {

// Adds a directory for key files and short forms of the commands to the records fixture. The key
// files serve ssh-keygen only; the rows live in the fixture's database.
struct KnownHosts : sc_test::RecordsFixture {
  sc_test::TempDir keys;

  // A new key's public line ("type base64 comment") and its ssh-keygen fingerprint.
  std::pair<std::string, std::string> new_key(const std::string& name, const std::string& type = "ed25519") {
    sc_test::make_key(keys, name, type, "", "ca@" + name);
    const auto pub = keys / (name + ".pub");
    std::istringstream listed(sc_test::keygen(keys, {"-lf", pub.string()}));
    std::string bits, fingerprint;
    listed >> bits >> fingerprint;
    std::string line = sc_test::read_text(pub);
    // find_last_not_of gives the last character to keep, so the newlines at the end go while the
    // "ca@" comment stays part of the line.
    return {line.substr(0, line.find_last_not_of("\n") + 1), fingerprint};
  }
  // Writes the row past the command's checks, so it can stand in a team where the user is only a
  // Reader. The host column holds a host name for a known host and a pattern list for an
  // authority. Tests give different fingerprints where they need to tell rows apart in a result.
  void insert(const std::string& id, const std::string& team, const std::string& host, int port, bool authority,
              bool deleted = false, const std::string& fingerprint = "SHA256:x") {
    exec(
        "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at,"
        " updated_at, is_deleted, is_cert_authority) VALUES (?, ?, ?, ?, 'ssh-ed25519', 'k', ?, 5, 5, ?, ?)",
        id, team, host, port, fingerprint, deleted, authority);
  }
  // Keeps the order of the answer, so one comparison covers both sorting and filtering.
  std::vector<std::string> listed_ids(Json args = Json::object()) {
    std::vector<std::string> out;
    for (auto& k : ok("list_known_hosts", std::move(args))) out.push_back(k["id"]);
    return out;
  }
  Json add(Json args) { return ok("add_cert_authority", std::move(args)); }
};

}  // namespace

// Host names compare without case before the port decides, so alpha at 22 comes before Alpha at
// 2222, and beta follows both. The deleted row's host "aaa" would sort ahead of the other plain
// hosts if it were listed. Passing a team id leaves out the personal rows.
TEST_F(KnownHosts, ListsAuthoritiesFirstThenHostsWithoutCaseThenPorts) {
  auto team = add_team("Team", "READER");
  insert("h-b22", personal, "beta", 22, false);
  insert("h-A2222", team, "Alpha", 2222, false);
  insert("h-a22", personal, "alpha", 22, false);
  insert("ca-z", personal, "z.*", 0, true);
  insert("ca-a", team, "*.corp", 0, true);
  insert("gone", personal, "aaa", 22, false, true);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"ca-a", "ca-z", "h-a22", "h-A2222", "h-b22"}));
  EXPECT_EQ(listed_ids({{"teamId", team}}), (std::vector<std::string>{"ca-a", "h-A2222"}));

  // Comparing the whole dump fixes the field names and their order, and shows that the stored
  // public key is not part of the answer.
  auto first = ok("list_known_hosts", {{"teamId", team}})[0];
  EXPECT_EQ(first.dump(), R"({"id":"ca-a","teamId":")" + team +
                              R"(","host":"*.corp","port":0,"keyType":"ssh-ed25519","fingerprint":"SHA256:x",)"
                              R"("isCertAuthority":true,"createdAt":5})");
}

// A pasted line may carry the @cert-authority marker and its own pattern field, which is used when
// the patterns argument is blank. What identifies a record is the team, the key without its
// comment, and the normalised patterns; adding the same three again returns the record that
// exists.
TEST_F(KnownHosts, AddCertAuthorityStoresNormalisedPatternsAndTheKeygenFingerprint) {
  auto [line, fingerprint] = new_key("ca");
  // Cuts the comment at the last space, leaving type and base64, which is the form the public_key
  // column must hold.
  const std::string bare = line.substr(0, line.rfind(' '));
  auto ops = operations();

  auto first = add({{"publicKey", "@cert-authority  *.corp,db-? " + line + "\n"}, {"patterns", " "}});
  EXPECT_EQ(first["teamId"], personal);
  EXPECT_EQ(first["host"], "*.corp,db-?");
  EXPECT_EQ(first["port"], 0);
  EXPECT_EQ(first["keyType"], "ssh-ed25519");
  EXPECT_EQ(first["fingerprint"], fingerprint);
  EXPECT_EQ(first["isCertAuthority"], true);
  EXPECT_EQ(scalar<std::string>("SELECT public_key FROM known_hosts WHERE id = ?", first["id"].get<std::string>()),
            bare);
  EXPECT_GT(operations(), ops);
  // With the operation count raised and the outbox empty, the change has already been turned into
  // an operation and is not left waiting.
  EXPECT_EQ(outbox_rows(), 0);

  // The same key with another comment and the same patterns written differently is the same record.
  auto again = add({{"publicKey", bare + " another comment"}, {"patterns", " *.CORP , ,db-?,"}});
  // Items are trimmed, empty ones dropped and case ignored, so " *.CORP , ,db-?," comes to the
  // stored "*.corp,db-?". The whole answer is compared, id included.
  EXPECT_EQ(again, first);
  // The argument wins over the pasted line's pattern field.
  auto other_patterns = add({{"publicKey", "@cert-authority *.corp " + line}, {"patterns", "*.lab"}});
  EXPECT_EQ(other_patterns["host"], "*.lab");
  EXPECT_NE(other_patterns["id"], first["id"]);
  auto team = add_team("Team", "EDITOR");
  auto other_team = add({{"teamId", team}, {"publicKey", line}, {"patterns", "*.corp,db-?"}});
  EXPECT_EQ(other_team["teamId"], team);
  EXPECT_NE(other_team["id"], first["id"]);
  // The three rows are the first one, the one for *.lab and the one in the team; the repeated add
  // made none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM known_hosts"), 3);

  // ecdsa and rsa keys carry their own type and fingerprint.
  for (std::string type : {"ecdsa", "rsa"}) {
    auto [key, fp] = new_key(type, type);
    auto stored = add({{"publicKey", key}, {"patterns", "*"}});
    EXPECT_EQ(stored["fingerprint"], fp) << type;
    EXPECT_EQ(stored["keyType"], key.substr(0, key.find(' '))) << type;
  }
}

// The rows also fix which check speaks first. "@cert-authority *.corp" with empty patterns gets
// the hint about hosts, but with "*" as the argument the same line gets as far as the key check
// and fails there, because no key text is left.
TEST_F(KnownHosts, AddCertAuthorityRefusalsChangeNothing) {
  auto [line, fingerprint] = new_key("ca");
  // Signs ca.pub with its own private key as a host certificate, which ssh-keygen writes to
  // ca-cert.pub. That gives a real certificate line, refused for what it is and not for bad
  // syntax.
  sc_test::keygen(keys, {"-q", "-s", (keys / "ca").string(), "-I", "id", "-h", "-n", "h", (keys / "ca.pub").string()});
  const std::string cert = sc_test::read_text(keys / "ca-cert.pub");
  auto reader = add_team("Readers", "READER");
  const std::string hint = "Enter the hosts this authority signs, e.g. *.example.com (comma-separated, no spaces)";
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"publicKey", line}, {"patterns", " , "}}, hint},
      {{{"publicKey", line}, {"patterns", "a b,c"}}, hint},
      {{{"publicKey", "@cert-authority " + line.substr(0, line.find(' '))}, {"patterns", ""}}, hint},
      {{{"publicKey", "@cert-authority *.corp"}, {"patterns", ""}}, hint},
      {{{"publicKey", "@cert-authority *.corp"}, {"patterns", "*"}}, "Not a valid SSH public key: the text is empty"},
      {{{"publicKey", "ssh-nope AAAA"}, {"patterns", "*"}}, "Not a valid SSH public key: unknown key type"},
      {{{"publicKey", cert}, {"patterns", "*"}}, "Not a valid SSH public key: a certificate is not an authority key"},
      {{{"publicKey", line}, {"patterns", "*"}, {"teamId", reader}},
       "You're a Reader in this team, so you can't change it"},
      {{{"publicKey", line}, {"patterns", "*"}, {"teamId", "nope"}}, "workspace not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("add_cert_authority", c.args), c.error) << c.args.dump();
  // One count after the loop covers the whole table, since a row stored by a refused case would
  // still be there.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM known_hosts"), 0);
}

// A delete marks the row and keeps it in the table. Repeating it succeeds and writes again,
// whereas an unknown id or a row in a Reader's team is refused.
TEST_F(KnownHosts, DeleteForgetsAgainAndGuardsTheWorkspace) {
  auto reader = add_team("Readers", "READER");
  insert("mine", personal, "h", 22, false);
  insert("theirs", reader, "h", 22, false);
  auto ops = operations();
  EXPECT_TRUE(ok("delete_known_host", {{"id", "mine"}}).is_null());
  EXPECT_EQ(scalar("SELECT is_deleted FROM known_hosts WHERE id = 'mine'"), 1);
  EXPECT_GT(operations(), ops);
  // Setting the time back makes the second delete's write visible; otherwise two deletes close
  // together could leave the same time and prove nothing.
  exec("UPDATE known_hosts SET updated_at = 1 WHERE id = 'mine'");
  EXPECT_TRUE(ok("delete_known_host", {{"id", "mine"}}).is_null());
  EXPECT_GT(scalar("SELECT updated_at FROM known_hosts WHERE id = 'mine'"), 1);

  insert("pending", personal, "p", 22, false);  // a change not signed yet is signed after a refusal too
  // Guards the premise: if the raw insert left nothing waiting, the zero after the refusal would
  // say nothing about signing.
  ASSERT_GT(outbox_rows(), 0);
  EXPECT_EQ(refused("delete_known_host", {{"id", "nope"}}), "known host not found");
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_EQ(refused("delete_known_host", {{"id", "theirs"}}), "You're a Reader in this team, so you can't change it");
  // The refused row must still be listed, so the role check has to stop the delete before the row
  // is marked.
  EXPECT_EQ(listed_ids({{"teamId", reader}}), std::vector<std::string>{"theirs"});
}

// A team is its own store target only for a role that may change it, here EDITOR or ADMIN. A
// Reader, a team without a role and an unknown id fall back to the personal workspace, though the
// workspace field still names the team asked for.
TEST_F(KnownHosts, StoreTargetFollowsTheRole) {
  struct Case {
    std::optional<std::string> role;
    bool own;
  } cases[] = {{"READER", false}, {"EDITOR", true}, {"ADMIN", true}, {std::nullopt, false}};
  for (const auto& c : cases) {
    auto team = add_team("T", c.role);
    auto w = block_on(host_key_workspaces(*state.db, team));
    EXPECT_EQ(w.workspace, team);
    EXPECT_EQ(w.personal, personal);
    EXPECT_EQ(w.store_target, c.own ? team : personal) << c.role.value_or("none");
  }
  auto w = block_on(host_key_workspaces(*state.db, personal));
  EXPECT_EQ(w.store_target, personal);
  EXPECT_EQ(block_on(host_key_workspaces(*state.db, "no-such-team")).store_target, personal);
}

// Only the given team and the personal workspace are searched, so the "*" in Other stays out
// although it would match every host. The deleted authority and the plain known host are left out
// as well. For web.corp at port 22 the team's "[*.corp]:2222" fails on the port; for db.corp at
// 2222 the personal list refuses through !db.corp and only the team's entry remains.
TEST_F(KnownHosts, AuthorityFingerprintsOfTheTwoWorkspacesThatMatch) {
  auto team = add_team("Team", "READER");
  auto other = add_team("Other", "ADMIN");
  insert("p", personal, "*.corp,!db.corp", 0, true, false, "SHA256:personal");
  insert("t", team, "[*.corp]:2222", 0, true, false, "SHA256:team");
  insert("o", other, "*", 0, true, false, "SHA256:other");
  insert("d", team, "*", 0, true, true, "SHA256:deleted");
  insert("k", team, "web.corp", 2222, false, false, "SHA256:known");
  auto fps = [&](const std::string& host, std::uint16_t port) {
    return block_on(authority_fingerprints(*state.db, team, host, port));
  };
  using V = std::vector<std::string>;
  auto both = fps("web.corp", 2222);
  // Sorted because the order between the two workspaces is not what this test fixes.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (V{"SHA256:personal", "SHA256:team"}));
  EXPECT_EQ(fps("web.corp", 22), V{"SHA256:personal"});
  EXPECT_EQ(fps("db.corp", 2222), V{"SHA256:team"});
  EXPECT_EQ(fps("DB.CORP", 22), V{});

  // Without a live personal workspace the lookup has to fail, not carry on with the team's rows
  // alone.
  exec("UPDATE teams SET is_deleted = 1 WHERE is_personal = 1");
  try {
    block_on(authority_fingerprints(*state.db, team, "web.corp", 22));
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "personal workspace not found");
  }
}
