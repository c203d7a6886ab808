// render_export and write_export through the dispatcher: golden texts, values that cannot be
// written safely, files, `ssh -G` reading every block back, and round trips through the import.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "credentials/keygen.hpp"
#include "records/records_fixture.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

// The ssh_config text opens with this line even when nothing is exported, so the exact comparisons
// below start from it.
const std::string kHeader = "# Exported from Spindlecrest. Credentials are not included.\n";

// The tests store connections, render them and judge the text in one of three ways: against an
// exact expected text, by what OpenSSH makes of it, or by importing it again.
struct ExportTest : sc_test::RecordsFixture {
  sc_test::TempDir dir;

  std::string add(Json input) { return ok("create_connection", {{"input", std::move(input)}})["id"]; }
  // An empty key gives a plain tag: ("", "b") is written as "b" and ("A", "x") as "A:x".
  std::string tag(const std::string& key, const std::string& value) {
    return ok("create_tag", {{"input", {{"key", key}, {"value", value}}}})["id"];
  }
  // Null leaves "ids" out, which exports every connection. An empty array is sent as it is and
  // exports none, so the two must not be confused.
  std::string ssh_text(Json ids = nullptr) {
    Json args = {{"format", "ssh_config"}};
    if (!ids.is_null()) args["ids"] = ids;
    return ok("render_export", args).get<std::string>();
  }
  // Removes exportedAt after checking its type, because the time differs between runs and would
  // spoil comparisons of whole documents. Also checks that the text ends without a newline.
  Json json_export(Json ids = nullptr) {
    Json args = {{"format", "json"}};
    if (!ids.is_null()) args["ids"] = ids;
    auto text = ok("render_export", args).get<std::string>();
    EXPECT_NE(text.back(), '\n');
    auto doc = Json::parse(text);
    EXPECT_TRUE(doc["exportedAt"].is_number_integer());
    doc.erase("exportedAt");
    return doc;
  }
  // Gives the aliases in the order written. The space in "Host " keeps HostName lines out, and the
  // 5 is the length of that prefix.
  std::vector<std::string> aliases(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Host ", 0) == 0) out.push_back(line.substr(5));
    }
    return out;
  }
  // `ssh -G` for one alias of a text: its output, and whether OpenSSH accepted the file.
  std::pair<bool, std::string> openssh(const std::string& text, const std::string& alias) {
    const auto file = dir / "exported";
    sc_test::write_text(file, text);
    const auto out = dir / "ssh-G.out";
    // With -F, ssh reads this file in place of the user's and the system's configuration, and -G
    // prints the resulting settings without connecting. The machine's own ssh settings therefore
    // can't change the result.
    const int rc = sc_test::run({"ssh", "-G", "-F", file.string(), alias}, out);
    return {rc == 0, sc_test::read_text(out)};
  }
  // Returns the value from the first line that starts with the key and a space. ssh -G prints its
  // keys in lower case, so ask for "hostname", not "HostName".
  std::string value_of(const std::string& output, const std::string& key) {
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    }
    return "(none)";
  }
};

TEST_F(ExportTest, EmptyAndMinimal) {
  EXPECT_EQ(json_export(), Json::parse(R"({"format": "spindlecrest-export", "version": 1, "connections": []})"));
  EXPECT_EQ(ssh_text(), kHeader);
  const auto id = add({{"name", "box"}, {"host", "box.example"}});
  EXPECT_EQ(ssh_text(Json::array()), kHeader);
  // write_export returns how many connections it wrote, here none.
  EXPECT_EQ(ok("write_export", {{"format", "json"}, {"ids", Json::array()}, {"path", (dir / "e.json").string()}}), 0);
  auto text = ok("render_export", {{"format", "json"}, {"ids", {id}}}).get<std::string>();
  // The time is replaced by 0 in the text itself, not in a parsed document, so that the next check
  // can also hold the order of the keys and the indentation.
  const std::regex at("\"exportedAt\": [0-9]+");
  EXPECT_EQ(std::regex_replace(text, at, "\"exportedAt\": 0"),
            "{\n  \"format\": \"spindlecrest-export\",\n  \"version\": 1,\n  \"exportedAt\": 0,\n"
            "  \"connections\": [\n    {\n      \"name\": \"box\",\n      \"host\": \"box.example\",\n"
            "      \"port\": 22,\n      \"username\": null,\n      \"tags\": [],\n      \"notes\": \"\",\n"
            "      \"jumpHost\": null\n    }\n  ]\n}");
  // The default port 22 and the missing user leave no line in the block.
  EXPECT_EQ(ssh_text(), kHeader + "\nHost box\n    HostName box.example\n");
}

// Covers each optional part of a block. A forward's host that contains colons gets brackets, so
// that its port can be told apart: "::1" and 8080 become [::1]:8080. With an empty bind host the
// port stands alone, as in "DynamicForward 1080".
TEST_F(ExportTest, FullBlock) {
  const auto bastion = add({{"name", "Bastion"}, {"host", "bastion.example"}});
  // Created and assigned out of order. The export sorts tags by their written text with capitals
  // first, giving "A:x a b"; sorting by key would put the keyless "a" and "b" in front.
  const auto tb = tag("", "b"), tax = tag("A", "x"), ta = tag("", "a");
  const auto web =
      add({{"name", "  web   server "},
           {"host", "web.example"},
           {"port", 2222},
           {"username", "deploy"},
           {"notes", "line one\nline two"},
           {"jumpHostId", bastion},
           {"tagIds", {tb, tax, ta}},
           {"portForwards",
            {{{"kind", "local"}, {"bindHost", "::1"}, {"bindPort", 8080}, {"destHost", "db"}, {"destPort", 5432}},
             {{"kind", "dynamic"}, {"bindHost", ""}, {"bindPort", 1080}},
             {{"kind", "remote"}, {"bindHost", ""}, {"bindPort", 9000}, {"destHost", "fe80::1"}, {"destPort", 22}}}}});
  // Exported alone: the jump host is named although it is not in the text.
  EXPECT_EQ(ssh_text(Json::array({web})), kHeader +
                                              "\nHost web-server\n    HostName web.example\n    User deploy\n"
                                              "    Port 2222\n    ProxyJump Bastion\n"
                                              "    LocalForward [::1]:8080 db:5432\n    DynamicForward 1080\n"
                                              "    RemoteForward 9000 [fe80::1]:22\n    # tags: A:x a b\n");
  const auto doc = json_export(Json::array({web}));
  const auto& c = doc["connections"][0];
  // JSON keeps the inner blanks of the name and loses just the outer ones, while the ssh alias
  // turns each run of blanks into one hyphen: "web-server".
  EXPECT_EQ(c["name"], "web   server");
  EXPECT_EQ(c["tags"], Json::array({"A:x", "a", "b"}));
  EXPECT_EQ(c["jumpHost"], "Bastion");
  EXPECT_EQ(c["notes"], "line one\nline two");
  EXPECT_EQ(c["portForwards"].size(), 3u);
  // A dynamic forward has no destination, but the JSON still carries both fields, as an empty host
  // and port 0.
  EXPECT_EQ(c["portForwards"][1], Json::parse(R"({"kind": "dynamic", "bindHost": "", "bindPort": 1080,
                                                  "destHost": "", "destPort": 0})"));
  // A deleted jump host is left out.
  ok("delete_connections", {{"ids", {bastion}}});
  // With the bastion gone, "web" is the sole connection left, so index 0 is the right one.
  EXPECT_TRUE(json_export()["connections"][0]["jumpHost"].is_null());
  EXPECT_EQ(ssh_text().find("ProxyJump"), std::string::npos);
}

// An alias may hold nothing that a Host line reads as a pattern or separator, and no two may be
// equal, ignoring case. For "web", "web", "web-2" the second becomes "web-2", which is then taken,
// so the third becomes "web-2-2". A name with nothing usable left, such as "*", becomes
// "connection".
TEST_F(ExportTest, AliasesAreSafeAndUnique) {
  struct Case {
    std::vector<std::string> names;  // in listing order
    std::vector<std::string> aliases;
  } cases[] = {
      {{"Web", "web"}, {"Web", "web-2"}},
      {{"web", "web", "web-2"}, {"web", "web-2", "web-2-2"}},
      {{"*"}, {"connection"}},
      {{"web*"}, {"web"}},
      {{"--opt"}, {"opt"}},
      {{"a@b:c,d"}, {"a-b-c-d"}},
      {{"Über Straße"}, {"Über-Straße"}},
      {{"x!y"}, {"x-y"}},
  };
  for (const auto& c : cases) {
    // Each case starts without connections, because a leftover alias would shift the numbering.
    // The link rows go before the connections they refer to.
    exec("DELETE FROM connection_tags");
    exec("DELETE FROM connections");
    for (const auto& n : c.names) add({{"name", n}, {"host", "h.example"}});
    EXPECT_EQ(aliases(ssh_text()), c.aliases) << c.names.front();
  }
}

TEST_F(ExportTest, UnsafeValuesAreSkipped) {
  // The column is spliced into the SQL, the value is bound as text, and field is the word expected
  // in the line that reports the skip.
  struct Case {
    const char* column;
    std::string value;
    const char* field;
  } cases[] = {
      {"host", "evil.example\n    ProxyCommand touch /tmp/owned", "host"},
      {"username", "two words", "user"},
      {"username", "quo\"te", "user"},
      {"host", "back\\slash", "host"},
      {"host", "#comment", "host"},
      {"host",
       "ctl\x01"
       "char",
       "host"},
      {"host",
       "c1\xC2\x85"
       "space",
       "host"},
      {"username", "it's", "user"},
      {"port", "0", "port"},
      {"port_forwards", R"([{"kind":"local","bindHost":"bad host","bindPort":1,"destHost":"d","destPort":2}])",
       "port forward"},
  };
  // Numbers the names bad0, bad1 and so on. The connections stay stored, and with different names
  // none gets a suffix when they are all exported together further down.
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "bad" + std::to_string(n++);
    // Created with a good host and changed by SQL afterwards, so the bad value reaches the export
    // whatever create_connection would say to it.
    const auto id = add({{"name", name}, {"host", "ok.example"}});
    if (std::string(c.column) == "port") {
      exec("UPDATE connections SET port = 0 WHERE id = ?", id);
    } else {
      exec(std::string("UPDATE connections SET ") + c.column + " = ? WHERE id = ?", c.value, id);
    }
    const auto text = ssh_text(Json::array({id}));
    // One comment line replaces the whole block. It names the field but not the value, so a line
    // break inside the value has no way into the file.
    EXPECT_EQ(text, kHeader + "\n# Skipped " + name + ": its " + c.field + " can't be written safely.\n") << name;
    // A skipped connection isn't counted as written.
    EXPECT_EQ(ok("write_export", {{"format", "ssh_config"}, {"ids", {id}}, {"path", (dir / "x").string()}}), 0);
  }
  // A percent sign is written doubled and read back single; an unsafe tag is only left out.
  const auto pct = add({{"name", "pct"}, {"host", "10%.example"}, {"tagIds", {tag("", "ok")}}});
  const auto bad_tag = tag("", "fine");
  exec("UPDATE tags SET value = 'no\"pe' WHERE id = ?", bad_tag);
  exec("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, ?, ?, 1)", pct, bad_tag,
       personal);
  const auto text = ssh_text(Json::array({pct}));
  // ssh expands percent tokens in HostName, and there "%%" stands for a single percent sign;
  // "10%.example" written plainly would not be read back as stored.
  EXPECT_EQ(text, kHeader + "\nHost pct\n    HostName 10%%.example\n    # tags: ok\n");
  auto [accepted, out] = openssh(ssh_text(), "pct");
  EXPECT_TRUE(accepted) << out;
  EXPECT_EQ(value_of(out, "hostname"), "10%.example");
  // The whole export, skipped blocks included, is a file OpenSSH accepts, and no skipped value
  // starts a line of its own.
  const auto all = ssh_text();
  // This is the line that the first case's host would add if its line break were written out.
  EXPECT_EQ(all.find("\n    ProxyCommand"), std::string::npos);
  EXPECT_TRUE(openssh(all, "pct").first);
}

TEST_F(ExportTest, TheCredentialsUserIsWrittenAndARenamedAliasIsNoted) {
  const std::string cred =
      ok("create_credential",
         {{"input", {{"name", "ci"}, {"credType", "PASSWORD"}, {"username", "deploy"}, {"password", "s3cret"}}}})["id"];
  // Has no username of its own, so the export must take "deploy" from the credential. The next
  // connection uses the same credential, but its own "ann" wins.
  add({{"name", "ci-runner"}, {"host", "ci.example"}, {"credentialId", cred}});
  add({{"name", "own"}, {"host", "own.example"}, {"username", "ann"}, {"credentialId", cred}});
  add({{"name", "prod-db"}, {"host", "db1.example"}});
  add({{"name", "prod-db"}, {"host", "db2.example"}});
  const auto text = ssh_text();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  for (const auto& [alias, user] : std::vector<std::pair<std::string, std::string>>{
           {"ci-runner", "deploy"}, {"own", "ann"}, {"prod-db", "(local)"}}) {
    auto [accepted, out] = openssh(text, alias);
    ASSERT_TRUE(accepted) << out;
    // "(local)" is this test's mark for a block without a User line. ssh then reports the name of
    // whoever runs the test, which can't be known here, so the check is just that the credential's
    // user hasn't leaked into another block.
    if (user == "(local)")
      EXPECT_NE(value_of(out, "user"), "deploy") << alias;
    else
      EXPECT_EQ(value_of(out, "user"), user) << alias;
  }
  EXPECT_EQ(aliases(text), (std::vector<std::string>{"ci-runner", "own", "prod-db", "prod-db-2"}));
  EXPECT_NE(text.find("\n# Written as prod-db-2: another connection is also named prod-db.\nHost prod-db-2\n"),
            std::string::npos)
      << text;
  // The first holder of a name keeps it and needs no note; the note belongs to the renamed block
  // alone.
  EXPECT_EQ(text.find("# Written as prod-db:"), std::string::npos);
}

TEST_F(ExportTest, OpenSshReadsEveryBlockAsStored) {
  const auto jump = add({{"name", "jump box"}, {"host", "jump.example"}, {"username", "j"}, {"port", 2200}});
  add({{"name", "Web"}, {"host", "web.example"}, {"jumpHostId", jump}});
  add({{"name", "web"}, {"host", "Web2.Example"}, {"username", "ann"}});
  add({{"name", "web*"}, {"host", "star.example"}});
  add({{"name", "fw"},
       {"host", "fw.example"},
       {"portForwards",
        {{{"kind", "local"}, {"bindHost", "127.0.0.1"}, {"bindPort", 8080}, {"destHost", "db"}, {"destPort", 5432}},
         {{"kind", "remote"}, {"bindHost", ""}, {"bindPort", 9000}, {"destHost", "::1"}, {"destPort", 22}},
         {{"kind", "dynamic"}, {"bindHost", "localhost"}, {"bindPort", 1080}}}}});
  const auto text = ssh_text();
  std::map<std::string, Json> stored;
  const auto names = aliases(text);
  const auto listed = ok("list_connections");
  // Names and connections are paired by index below. That works because the export follows the
  // listing order and skips nothing here; unequal counts stop the test before the index can run
  // past the end.
  ASSERT_EQ(names.size(), listed.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& c = listed[i];
    auto [accepted, out] = openssh(text, names[i]);
    ASSERT_TRUE(accepted) << out;
    SCOPED_TRACE(names[i]);
    std::string host = c["host"];
    // ssh prints the host name in lower case, so "Web2.Example" is compared as "web2.example". The
    // cast is needed because tolower is undefined for negative char values.
    for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(value_of(out, "hostname"), host);
    // Holds for port 22 as well: the block has no Port line then, and ssh fills in its default.
    EXPECT_EQ(value_of(out, "port"), std::to_string(c["port"].get<int>()));
    if (!c["username"].is_null()) {
      EXPECT_EQ(value_of(out, "user"), c["username"]);
    }
    if (!c["jumpHostId"].is_null()) {
      EXPECT_EQ(value_of(out, "proxyjump"), "jump-box");
    }
    if (c["name"] == "fw") {
      // ssh -G prints forwards in its own form, with brackets around every host, so these texts
      // differ from the exported lines. A forward without a bind host shows just its port.
      EXPECT_NE(out.find("localforward [127.0.0.1]:8080 [db]:5432"), std::string::npos) << out;
      EXPECT_NE(out.find("remoteforward 9000 [::1]:22"), std::string::npos) << out;
      EXPECT_NE(out.find("dynamicforward [localhost]:1080"), std::string::npos) << out;
    }
  }
}

TEST_F(ExportTest, WriteExportReplacesTheFileWhole) {
  add({{"name", "a"}, {"host", "a.example"}});
  const auto path = dir / "out.ssh_config";
  // Much longer than the export, so writing over it without cutting it short would leave x's at
  // the end.
  sc_test::write_text(path, std::string(10'000, 'x'));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(ok("write_export", {{"format", "ssh_config"}, {"path", path.string()}}), 1);
  EXPECT_EQ(sc_test::read_text(path), ssh_text());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports. The replaced file must keep the mode
  // set above.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Through a link, the linked file is replaced and the link stays.
  fs::create_symlink(path, dir / "link");
  EXPECT_EQ(ok("write_export", {{"format", "json"}, {"path", (dir / "link").string()}}), 1);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  // The ssh_config text began with "#", so a brace read through the original path proves that the
  // link's target was rewritten.
  EXPECT_EQ(sc_test::read_text(path).front(), '{');
  // A missing folder is an error; the export doesn't create it.
  EXPECT_EQ(refused("write_export", {{"format", "json"}, {"path", (dir / "missing/out.json").string()}}),
            "io error: No such file or directory");
  EXPECT_EQ(refused("write_export", {{"format", "yaml"}, {"path", path.string()}}).find("invalid args `format`"), 0u);
  // Nothing but the two files is left in the folder.
  std::size_t entries = 0;
  // Counts out.ssh_config and the link. A temporary file left behind by any of the writes, the
  // refused ones included, would make a third entry.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(ExportTest, RoundTrips) {
  const auto jump = add({{"name", "bastion"}, {"host", "bastion.example"}, {"port", 2200}});
  add({{"name", "web server"},
       {"host", "web.example"},
       {"username", "deploy"},
       {"notes", "n"},
       {"jumpHostId", jump},
       {"tagIds", {tag("env", "prod"), tag("", "web")}},
       {"portForwards",
        {{{"kind", "local"}, {"bindHost", ""}, {"bindPort", 8080}, {"destHost", "localhost"}, {"destPort", 80}}}}});
  // Deletes every connection, then previews and applies the text, so what is exported next comes
  // from the import alone. Render the text before calling this, because the rows it was made from
  // are gone afterwards. The tags themselves aren't deleted.
  auto reimport = [&](const char* source, const std::string& text) {
    auto all = ok("list_connections");
    Json ids = Json::array();
    for (const auto& c : all) ids.push_back(c["id"]);
    ok("delete_connections", {{"ids", ids}});
    auto preview = ok("preview_import", {{"source", source}, {"content", text}});
    auto result = ok("apply_import", {{"request", {{"candidates", preview["candidates"]}}}});
    EXPECT_EQ(result["created"], 2);
    EXPECT_EQ(result["warnings"], Json::array());
  };
  const auto first = ok("render_export", {{"format", "json"}}).get<std::string>();
  reimport("json", first);
  // json_export has already dropped its exportedAt, so it is erased from the first document too.
  // The new connections have new ids, but the documents can be equal because they name a jump host
  // by its name.
  auto a = Json::parse(first), b = json_export();
  a.erase("exportedAt");
  EXPECT_EQ(a, b);

  // Tags stand in the ssh text as a comment, which the import doesn't turn back into tags, so
  // those lines are taken out of both texts before comparing.
  auto strip_tags = [](const std::string& t) { return std::regex_replace(t, std::regex("    # tags: [^\n]*\n"), ""); };
  const auto ssh_first = ssh_text();
  reimport("ssh_config", ssh_first);
  EXPECT_EQ(strip_tags(ssh_text()), strip_tags(ssh_first));
}

}  // namespace
