// apply_import through the dispatcher on a real database and vault, with keys from ssh-keygen.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/text.hpp"
#include "credentials/keygen.hpp"
#include "import/apply.hpp"
#include "records/records_fixture.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

// Builds the smallest candidate these tests send. Entries in extra replace a default or add a key:
// {"port", 70000} overwrites 22, while {"proxyJump", "self"} is new. The host comes from the name,
// so "a" gets "a.example" and differently named candidates never share a host by accident.
Json candidate(const std::string& name, Json extra = Json::object()) {
  Json c = {{"name", name}, {"host", name + ".example"}, {"port", 22}, {"tags", Json::array()}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// Commands go through the fixture's ok and refused, and the results are read back by listing or by
// SQL. The temporary folder holds the key files and the configuration that the candidates point
// to.
struct ApplyTest : sc_test::RecordsFixture {
  sc_test::TempDir dir;

  // The keys of extra (extraTags, importIdentityFiles, teamId) are put beside "candidates" inside
  // the request, not beside "request" in the arguments.
  Json apply(Json candidates, Json extra = Json::object()) {
    Json request = {{"candidates", std::move(candidates)}};
    for (auto& [k, v] : extra.items()) request[k] = v;
    return ok("apply_import", {{"request", request}});
  }
  // Builds the same request as apply, but for an import that must fail, and returns the error text
  // for comparison.
  std::string refused_apply(Json candidates, Json extra = Json::object()) {
    Json request = {{"candidates", std::move(candidates)}};
    for (auto& [k, v] : extra.items()) request[k] = v;
    return refused("apply_import", {{"request", request}});
  }
  Json listed(std::optional<std::string> team = std::nullopt) {
    return ok("list_connections", team ? Json{{"teamId", *team}} : Json::object());
  }
  // The match is exact, so "BASTION" and "bastion" are different here, and with equal names the
  // first in listing order is returned. A missing name records a failure and returns null, and the
  // test runs on. A later check that some field is null can then hold, but the test has already
  // failed.
  Json by_name(const std::string& name) {
    for (const auto& c : listed()) {
      if (c["name"] == name) return c;
    }
    ADD_FAILURE() << "no connection " << name;
    return {};
  }
  // The table name is spliced into the statement because SQL parameters can't stand for a table,
  // so pass a literal.
  std::int64_t rows(const char* table) { return scalar(std::string("SELECT COUNT(*) FROM ") + table); }
  // Returns the path to use as identityFile. The file name matters too, since the import names the
  // credential after it: KeyFiles expects "id_plain".
  std::string key(const std::string& name, const std::string& type = "ed25519", const std::string& pass = "",
                  std::vector<std::string> extra = {}) {
    sc_test::make_key(dir, name, type, pass, "test", std::move(extra));
    return (dir.path / name).string();
  }
};

TEST_F(ApplyTest, EmptyImportStillSigns) {
  // Puts a change in the outbox before the import. The import itself creates nothing, so an empty
  // outbox afterwards shows that signing ran all the same.
  exec("UPDATE teams SET name = 'queued' WHERE team_id = ?", personal);
  ASSERT_GT(outbox_rows(), 0);
  EXPECT_EQ(apply(Json::array()), Json::parse(R"({"created": 0, "credentialsCreated": 0, "warnings": []})"));
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(ApplyTest, Tags) {
  // Between them the two candidates cover a tag that differs in case, tags with outer blanks, and
  // the malformed shapes: two colons, an empty key, an empty value, an inner space, a comma and
  // nothing but blanks.
  auto r = apply({candidate("a", {{"tags", {"env:Prod", "web", " spaced:ok "}}}),
                  candidate("b", {{"tags", {"ENV:prod", "a:b:c", ":x", "x:", "in ner", "a,b", "  "}}})},
                 {{"extraTags", {"bad tag", "extra"}}});
  EXPECT_EQ(r["created"], 2);
  // The order shows how tags are taken: a candidate's own first, then the extra ones, for one
  // candidate after another. So "bad tag" is reported twice, once after the good tags of "a" and
  // once after the six bad ones of "b".
  EXPECT_EQ(r["warnings"], Json::array({"Skipped invalid tag \"bad tag\"", "Skipped invalid tag \"a:b:c\"",
                                        "Skipped invalid tag \":x\"", "Skipped invalid tag \"x:\"",
                                        "Skipped invalid tag \"in ner\"", "Skipped invalid tag \"a,b\"",
                                        "Skipped invalid tag \"  \"", "Skipped invalid tag \"bad tag\""}));
  auto tags = ok("list_tags");
  // The set drops the listing order, yet "ENV:prod" would still show up as a pair of its own if it
  // had not been matched to env:Prod without regard to case. The first spelling is the one kept.
  std::set<std::pair<std::string, std::string>> names;
  for (const auto& t : tags) names.insert({t["key"].get<std::string>(), t["value"].get<std::string>()});
  EXPECT_EQ(names, (std::set<std::pair<std::string, std::string>>{
                       {"env", "Prod"}, {"", "web"}, {"spaced", "ok"}, {"", "extra"}}));
  // env:Prod, web, spaced:ok and the extra tag make four.
  EXPECT_EQ(by_name("a")["tagIds"].size(), 4u);
  EXPECT_EQ(by_name("b")["tagIds"].size(), 2u);  // env:Prod and extra
}

TEST_F(ApplyTest, CandidatesThatFailAreSkipped) {
  // Three candidates have one bad field each: an empty host, a port above 65535 and a forward with
  // listening port 0. Each is dropped with its own warning, and the good one is still created.
  auto r = apply({candidate("ok"), candidate("nohost", {{"host", ""}}), candidate("far", {{"port", 70000}}),
                  candidate("fwd", {{"portForwards", {{{"kind", "local"}, {"bindPort", 0}}}}})});
  EXPECT_EQ(r["created"], 1);
  EXPECT_EQ(r["warnings"],
            Json::array({"Skipped \"nohost\": Host is required", "Skipped \"far\": Port must be between 1 and 65535",
                         "Skipped \"fwd\": Port forwards need a listening port between 1 and 65535"}));
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(ApplyTest, KeyFiles) {
  const auto plain = key("id_plain");
  const auto locked = key("id_locked", "ed25519", "secret");
  // The ecdsa key is written in the PEM format instead of OpenSSH's own, because the second import
  // below treats the two differently.
  const auto pem = key("id_pem", "ecdsa", "", {"-m", "PEM"});
  sc_test::write_text(dir / "empty", "");
  sc_test::write_text(dir / "notakey", "hello\n");
  auto r =
      apply({candidate("p1", {{"identityFile", plain}}), candidate("p2", {{"identityFile", plain}}),
             candidate("p3", {{"identityFile", plain}}), candidate("l", {{"identityFile", locked}}),
             candidate("m1", {{"identityFile", (dir / "missing").string()}}),
             candidate("m2", {{"identityFile", (dir / "missing").string()}}),
             candidate("n", {{"identityFile", (dir / "notakey").string()}}), candidate("pem", {{"identityFile", pem}})},
            {{"importIdentityFiles", true}});
  // A key that can't be used costs a candidate its credential, not its connection, so all eight
  // are created. The three credentials are id_plain, shared by p1 to p3, id_locked, which is
  // stored although it needs a passphrase, and id_pem.
  EXPECT_EQ(r["created"], 8);
  EXPECT_EQ(r["credentialsCreated"], 3);
  // The missing file is named by two candidates but warned about once, so a path's outcome is
  // reported per import and not per candidate.
  EXPECT_EQ(
      r["warnings"],
      Json::array({"Key \"id_locked\" is passphrase-protected; add its passphrase under Credentials",
                   "Could not read key " + (dir / "missing").string() + ": No such file or directory",
                   (dir / "notakey").string() +
                       ": Not a recognized private key (expected a \"-----BEGIN \u2026 PRIVATE KEY-----\" block)"}));
  const auto p1 = by_name("p1")["credentialId"];
  EXPECT_FALSE(p1.is_null());
  EXPECT_EQ(by_name("p3")["credentialId"], p1);
  EXPECT_TRUE(by_name("m2")["credentialId"].is_null());
  EXPECT_EQ(scalar<std::string>("SELECT name FROM credentials WHERE id = ?", p1.get<std::string>()), "id_plain");

  // Again: the OpenSSH key is found by fingerprint, the PEM key is imported anew; another
  // workspace gets its own copy. Without key import the paths are ignored silently.
  auto again = apply({candidate("again", {{"identityFile", plain}}), candidate("pem2", {{"identityFile", pem}})},
                     {{"importIdentityFiles", true}});
  // The one new credential is the PEM key; the plain key is reused, as the next check shows.
  EXPECT_EQ(again["credentialsCreated"], 1);
  EXPECT_EQ(by_name("again")["credentialId"], p1);
  const auto team = add_team("Team", "EDITOR");
  auto elsewhere =
      apply({candidate("t", {{"identityFile", plain}})}, {{"importIdentityFiles", true}, {"teamId", team}});
  EXPECT_EQ(elsewhere["credentialsCreated"], 1);
  auto ignored = apply({candidate("i", {{"identityFile", (dir / "missing").string()}})});
  EXPECT_EQ(ignored["warnings"], Json::array());
  EXPECT_TRUE(by_name("i")["credentialId"].is_null());

  auto empty = apply({candidate("e", {{"identityFile", (dir / "empty").string()}})}, {{"importIdentityFiles", true}});
  EXPECT_EQ(empty["credentialsCreated"], 0);
  EXPECT_EQ(empty["warnings"].size(), 1u);
}

TEST_F(ApplyTest, JumpHosts) {
  // Stored before the import, and its name differs from its host. "uses-host" can therefore reach
  // it by host alone, and does so although the case differs.
  const auto stored = ok("create_connection", {{"input", {{"name", "Stored"}, {"host", "Gateway.example"}}}})["id"];
  // "app" comes before the bastion it names, so links can't be settled while going through the
  // list once. Its hop "me@Bastion:2200,second" is cut at the comma, loses user and port, and
  // "Bastion" then matches "BASTION". "self" matches its own name, which must not count.
  auto r = apply({candidate("app", {{"proxyJump", "me@Bastion:2200,second"}}), candidate("BASTION"), candidate("twin"),
                  candidate("twin", {{"host", "other.example"}}), candidate("uses-twin", {{"proxyJump", "twin"}}),
                  candidate("uses-host", {{"proxyJump", "gateway.example"}}),
                  candidate("self", {{"proxyJump", "self"}}), candidate("Lost", {{"proxyJump", "nowhere"}})});
  EXPECT_EQ(r["created"], 8);
  EXPECT_EQ(r["warnings"],
            Json::array({"Jump host chain \"me@Bastion:2200,second\" for \"app\": only its first hop was linked",
                         "Jump host \"self\" for \"self\" was not found",
                         "Jump host \"nowhere\" for \"lost\" was not found"}));
  EXPECT_EQ(by_name("app")["jumpHostId"], by_name("BASTION")["id"]);
  // Two connections are called "twin", so the host tells them apart. The link must go to the one
  // that came first in the request, which kept the default host twin.example.
  std::string first_twin;
  for (const auto& c : listed()) {
    if (c["name"] == "twin" && c["host"] == "twin.example") first_twin = c["id"];
  }
  EXPECT_EQ(by_name("uses-twin")["jumpHostId"], first_twin);
  EXPECT_EQ(by_name("uses-host")["jumpHostId"], stored);
  EXPECT_TRUE(by_name("self")["jumpHostId"].is_null());
}

// A hop in OpenSSH's URI form or with a bracketed IPv6 address names its host, not the scheme or
// the address's first group; the jump host is found by name or by host as for any other hop.
TEST_F(ApplyTest, JumpHostsInUriAndBracketedForms) {
  // The name differs from the address, so "by-v6" can find this connection by its host and in no
  // other way.
  const auto v6 = ok("create_connection", {{"input", {{"name", "Link-local"}, {"host", "fe80::1"}}}})["id"];
  auto r = apply({candidate("ssh", {{"host", "wrong.example"}}), candidate("fe80", {{"host", "wrong6.example"}}),
                  candidate("bastion"), candidate("by-uri", {{"proxyJump", "ssh://me@bastion:22"}}),
                  candidate("by-bare-uri", {{"proxyJump", "ssh://Bastion"}}),
                  candidate("by-v6", {{"proxyJump", "me@[fe80::1]:2222"}})});
  EXPECT_EQ(r["warnings"], Json::array());
  EXPECT_EQ(by_name("by-uri")["jumpHostId"], by_name("bastion")["id"]);
  EXPECT_EQ(by_name("by-bare-uri")["jumpHostId"], by_name("bastion")["id"]);
  EXPECT_EQ(by_name("by-v6")["jumpHostId"], v6);
}

TEST_F(ApplyTest, LockedVault) {
  const auto plain = key("id_plain");
  // Swaps in a fresh vault, which is locked, as the expected error says.
  state.vault = new_vault();
  // Candidate "a" needs no key, yet it isn't created either: the locked vault refuses the whole
  // request instead of skipping the candidate with the key.
  EXPECT_EQ(refused_apply({candidate("a"), candidate("k", {{"identityFile", plain}})}, {{"importIdentityFiles", true}}),
            "crypto error: the vault is locked");
  EXPECT_EQ(rows("connections"), 0);
  // Without key import, or without key files, the import goes ahead.
  EXPECT_EQ(apply({candidate("k", {{"identityFile", plain}})})["created"], 1);
  EXPECT_EQ(apply({candidate("b")}, {{"importIdentityFiles", true}})["created"], 1);
}

TEST_F(ApplyTest, AFailureInsideWritesNothingAndStillSigns) {
  // A trigger of the test's own makes the second insert fail inside the transaction.
  exec(
      "CREATE TRIGGER boom BEFORE INSERT ON connections WHEN NEW.name = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
  const auto plain = key("id_plain");
  exec("UPDATE teams SET name = 'queued' WHERE team_id = ?", personal);
  ASSERT_GT(outbox_rows(), 0);
  // The first candidate brings a tag and a key, so there is a row of each kind to undo when the
  // second one hits the trigger.
  auto text = refused_apply({candidate("a", {{"tags", {"t"}}, {"identityFile", plain}}), candidate("boom")},
                            {{"importIdentityFiles", true}});
  EXPECT_NE(text.find("forced failure"), std::string::npos) << text;
  // In SQLite, ABORT undoes the failing statement and leaves the earlier ones of the transaction
  // standing. Empty tables therefore mean that the import rolled back the transaction as a whole.
  EXPECT_EQ(rows("connections"), 0);
  EXPECT_EQ(rows("tags"), 0);
  EXPECT_EQ(rows("credentials"), 0);
  EXPECT_EQ(outbox_rows(), 0);  // the change queued before was signed all the same
}

TEST_F(ApplyTest, PreviewApplyPreviewAgain) {
  const auto id = key("id_web");
  sc_test::write_text(dir / "config",
                      "Host bastion\n  HostName bastion.example\n"
                      "Host web\n  HostName web.example\n  User deploy\n  ProxyJump bastion\n"
                      "  IdentityFile " +
                          id + "\n  LocalForward 8080 localhost:80\n");
  const Json args = {{"source", "ssh_config"}, {"path", (dir / "config").string()}};
  auto first = ok("preview_import", args);
  // The candidates go from preview to apply unchanged, so this also checks that what the preview
  // writes is a request apply_import accepts.
  auto r = apply(first["candidates"], {{"extraTags", {"imported"}}, {"importIdentityFiles", true}});
  EXPECT_EQ(r, Json::parse(R"({"created": 2, "credentialsCreated": 1, "warnings": []})"));
  const auto web = by_name("web");
  EXPECT_EQ(web["jumpHostId"], by_name("bastion")["id"]);
  EXPECT_FALSE(web["credentialId"].is_null());
  EXPECT_EQ(web["portForwards"].size(), 1u);
  EXPECT_EQ(web["tagIds"].size(), 1u);
  // The same file again: both hosts are now stored, so each candidate must point to its duplicate.
  const auto again = ok("preview_import", args);
  for (const auto& c : again["candidates"]) EXPECT_FALSE(c["duplicateOf"].is_null()) << c.dump();
}

TEST_F(ApplyTest, RequestShape) {
  // The four requests are a fractional port, no candidates at all, a candidate without tags, and
  // text where a boolean belongs. Unlike a bad port number, a wrong shape refuses the request
  // instead of skipping a candidate.
  for (const Json& request : {Json{{"candidates", {candidate("a", {{"port", 22.5}})}}}, Json::object(),
                              Json{{"candidates", {{{"name", "a"}, {"host", "h"}, {"port", 22}}}}},
                              Json{{"candidates", Json::array()}, {"importIdentityFiles", "yes"}}}) {
    EXPECT_NE(refused("apply_import", {{"request", request}}).find("invalid args `request`"), std::string::npos)
        << request.dump();
  }
  EXPECT_EQ(rows("connections"), 0);
}

}  // namespace

namespace {

// The rule shared with the front-end, over the same vectors.
TEST(TagText, Vectors) {
  // SC_SOURCE_DIR must be set to the root of the source tree when the tests run.
  const auto path = std::filesystem::path(std::getenv("SC_SOURCE_DIR")) / "tests/vectors/tag_text.json";
  const auto doc = spindlecrest::Json::parse(sc_test::read_text(path));
  // With an empty list the loop would check nothing and the test would pass.
  ASSERT_FALSE(doc["cases"].empty());
  for (const auto& c : doc["cases"]) {
    const std::string text = c["text"];
    auto got = spindlecrest::parse_tag_text(spindlecrest::trimmed(text));
    // A null tag marks a text the parser must refuse.
    if (c["tag"].is_null()) {
      EXPECT_FALSE(got) << text;
    } else {
      // Stops here on a refusal, since the next lines read through the result.
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(got->key, c["tag"]["key"]) << text;
      EXPECT_EQ(got->value, c["tag"]["value"]) << text;
    }
  }
}

}  // namespace
