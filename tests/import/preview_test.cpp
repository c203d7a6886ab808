// preview_import and default_ssh_config_path through the dispatcher on a real database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "credentials/keygen.hpp"
#include "import/ssh_config.hpp"
#include "records/records_fixture.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

// Sends import requests as JSON commands and checks the preview that comes back, with its source,
// path, candidates and warnings, or else the refusal text. The source argument picks the reader,
// and the text comes from content or, without it, from the file at path. Tests write such files to
// a temporary folder first. Connections meant to show up as duplicates must likewise be stored
// before the preview is asked for, because candidates are compared with what the database holds at
// that moment.
struct PreviewTest : sc_test::RecordsFixture {
  sc_test::TempDir dir;

  // Returns the full path, ready to be passed as an argument or compared with a reply. Parent
  // folders are made on the way, so names such as .ssh/config work.
  std::string write(const std::string& name, const std::string& text) {
    fs::create_directories((dir.path / name).parent_path());
    sc_test::write_text(dir.path / name, text);
    return (dir.path / name).string();
  }
  // Returns the id of the new connection, which is what duplicateOf is compared with.
  std::string stored(Json input) { return ok("create_connection", {{"input", std::move(input)}})["id"]; }
  Json preview(Json args) { return ok("preview_import", std::move(args)); }
  Json json_preview(const std::string& text) { return preview({{"source", "json"}, {"content", text}}); }
};

TEST_F(PreviewTest, ContentWinsButIncludesResolveAgainstThePath) {
  write("inc.conf", "Host included\n");
  const auto path = write("config", "Host from-file\n");
  // The file's own host must not appear, since content replaces its text. The path still counts,
  // because its folder is where inc.conf is looked up.
  auto p = preview({{"source", "ssh_config"}, {"path", path}, {"content", "Include inc.conf\nHost from-content\n"}});
  EXPECT_EQ(p["source"], "ssh_config");
  EXPECT_EQ(p["path"], path);
  ASSERT_EQ(p["candidates"].size(), 2u);
  EXPECT_EQ(p["candidates"][0]["name"], "included");
  EXPECT_EQ(p["candidates"][1]["name"], "from-content");
  // All ten keys, in order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p["candidates"][0].items()) keys.push_back(k);
  // The list is not alphabetical, so it pins the order in which the keys are written as well as
  // their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "host", "port", "username", "tags", "identityFile", "proxyJump",
                                            "notes", "portForwards", "duplicateOf"}));

  // Without a path there is no folder to resolve inc.conf against, so the directive is skipped
  // with a warning even though the file exists.
  auto no_path = preview({{"source", "ssh_config"}, {"content", "Include inc.conf\nHost h\n"}});
  EXPECT_TRUE(no_path["path"].is_null());
  EXPECT_EQ(no_path["warnings"], Json::array({"`Include` directives were skipped"}));
}

TEST_F(PreviewTest, ListsPerHostTheOptionsItDoesNotKeep) {
  // The text is no key, yet plain gets no IdentityFile warning: the preview does not judge the
  // content of a key file.
  const auto key = write("keys/id_present", "not read here");
  // ServerAliveInterval reaches web-a from two blocks in different case; it is listed once, in the
  // spelling met first. Compression is added by the web-* block. User, HostName and LocalForward
  // are kept, so they are not listed, and the two wildcard blocks are not candidates themselves.
  const auto text =
      "Host *\n    ServerAliveInterval 60\n    User ops\n"
      "Host web-*\n    serveraliveinterval 30\n    Compression yes\n"
      "Host web-a\n    HostName 10.2.0.5\n    LocalForward 8080 db:5432\n"
      "Host legacy\n    HostKeyAlgorithms +ssh-rsa\n    IdentityFile " +
      dir.path.string() +
      "/keys/id_missing\n"
      "Host plain\n    HostName plain.example\n    IdentityFile " +
      key + "\n";
  auto p = preview({{"source", "ssh_config"}, {"content", text}});
  ASSERT_EQ(p["candidates"].size(), 3u);
  // The option warnings of all hosts come before the key file warnings, which is why legacy
  // appears twice and not side by side.
  EXPECT_EQ(p["warnings"],
            Json::array({
                "web-a: not kept: ServerAliveInterval, Compression",
                "legacy: not kept: ServerAliveInterval, HostKeyAlgorithms",
                "plain: not kept: ServerAliveInterval",
                "legacy: not kept: IdentityFile " + dir.path.string() + "/keys/id_missing (No such file or directory)",
            }));

  // Many options: the first few by name, then a count.
  std::string many = "Host busy\n";
  // Twelve names are spelled out, Option0 to Option11, which leaves 15 - 12 = 3 for the count.
  for (int i = 0; i < 15; ++i) many += "    Option" + std::to_string(i) + " x\n";
  auto busy = preview({{"source", "ssh_config"}, {"content", many}});
  EXPECT_EQ(busy["warnings"], Json::array({"busy: not kept: Option0, Option1, Option2, Option3, Option4, Option5, "
                                           "Option6, Option7, Option8, Option9, Option10, Option11 and 3 more"}));
}

// Values shared by many aliases are copied into each of them: a host takes a host name of at most
// kMaxHostNameBytes and kMaxHostValueBytes in all, and a file proposes at most kMaxImportHosts, so
// that what the preview proposes stays within a small multiple of the file.
TEST_F(PreviewTest, SharedValuesCannotMultiplyIntoEveryAlias) {
  // Puts all aliases on a single Host line, so a setting written once below it applies to each of
  // the n hosts.
  auto aliases = [](std::size_t n) {
    std::string out = "Host";
    for (std::size_t i = 0; i < n; ++i) out += " h" + std::to_string(i);
    return out + "\n";
  };
  std::string forwards;
  // The host names here are short, so it is the 8192 bytes for all settings that this case
  // exceeds, not the 255 for the name.
  for (int i = 0; i < 1000; ++i) forwards += "  LocalForward " + std::to_string(1000 + i) + " db:5432\n";
  const std::string over = "Skipped 1000 host(s) with a host name over 255 bytes or settings over 8192 bytes";
  // 20,000 wildcard blocks: each host is compared with 20,001 patterns, so 999 fit the work allowed.
  std::string wildcards;
  // No alias ends in w and a number, so these blocks never match and Port 1 is never applied. They
  // cost only the comparing.
  for (int i = 0; i < 20'000; ++i) wildcards += "Host *w" + std::to_string(i) + "\n  Port 1\n";
  // A name of exactly 255 bytes is still taken. Hosts over a size limit are skipped and counted,
  // while hosts over the number limit are cut from the end: 10,005 aliases leave 5 out, and 2,000
  // aliases with 999 read leave 1,001.
  struct Case {
    std::string name;
    std::string text;
    std::size_t candidates;
    std::vector<std::string> warnings;
  } cases[] = {
      {"a host name at the limit", aliases(1000) + "  HostName " + std::string(255, 'n') + "\n", 1000, {}},
      {"a long host name", aliases(1000) + "  HostName " + std::string(20'000, 'n') + "\n", 0, {over}},
      {"a host name that grows", aliases(1000) + "  HostName " + std::string(2'000, 'x') + "%h%h\n", 0, {over}},
      {"many forwards", aliases(1000) + forwards, 0, {over}},
      {"many hosts",
       aliases(kMaxImportHosts + 5),
       kMaxImportHosts,
       {"Only the first 10000 hosts were read; 5 more were left out"}},
      {"many hosts and many patterns",
       aliases(2000) + wildcards,
       999,
       {"Only the first 999 hosts were read; 1001 more were left out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = preview({{"source", "ssh_config"}, {"content", c.text}});
    // In the first case the text is 5,162 bytes, made of 4,895 for the Host line and 267 for the
    // HostName line, so its candidates may take at most 1,032,400 bytes as JSON.
    EXPECT_LE(p["candidates"].dump().size(), 200 * c.text.size());
    EXPECT_EQ(p["candidates"].size(), c.candidates);
    EXPECT_EQ(p["warnings"], Json(c.warnings));
  }
}

TEST_F(PreviewTest, MainFile) {
  // The byte e9 followed by a space is not valid UTF-8. In the main file it is replaced by U+FFFD
  // and reading goes on, whereas an included file with such bytes is left out with a warning.
  const auto bad = write("bad", "Host caf\xe9 ok\n");
  auto p = preview({{"source", "ssh_config"}, {"path", bad}});
  ASSERT_EQ(p["candidates"].size(), 2u);
  EXPECT_EQ(p["candidates"][0]["name"], "caf\uFFFD");

  // Neither content nor a path is given, so there is nothing to read.
  EXPECT_EQ(refused("preview_import", {{"source", "ssh_config"}}), "No file selected");
  EXPECT_EQ(refused("preview_import", {{"source", "ssh_config"}, {"path", (dir.path / "nope").string()}}),
            "Could not read " + (dir.path / "nope").string() + ": No such file or directory");
  const auto fifo = (dir.path / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The file type is checked for this source too; opening the FIFO to read it would block, as
  // nobody writes to it.
  EXPECT_EQ(refused("preview_import", {{"source", "mobaxterm"}, {"path", fifo}}),
            "Could not read " + fifo + ": not a regular file");
  // Content is given, so the refusal cannot be about a missing file. Only the mention of source is
  // checked, not the full wording.
  EXPECT_NE(refused("preview_import", {{"source", "rdp"}, {"content", ""}}).find("source"), std::string::npos);
}

TEST_F(PreviewTest, Mobaxterm) {
  // This session line ends right after its settings field, which is enough for the reader.
  auto p = preview({{"source", "mobaxterm"},
                    {"content", "[Bookmarks]\nSubRep=Prod\nweb=#109#0%web.example%2222%ann\nrdp=#91#4%r\n"}});
  ASSERT_EQ(p["candidates"].size(), 1u);
  EXPECT_EQ(p["candidates"][0]["tags"], Json::array({"prod"}));
  EXPECT_EQ(p["warnings"], Json::array({"Skipped 1 non-SSH session(s) (RDP, VNC, Telnet, \u2026)"}));
}

TEST_F(PreviewTest, Duplicates) {
  const auto team = add_team("Team", "EDITOR");
  // Host and user differ from the config text below in letter case only, and must still count as
  // the same connection.
  const auto web = stored({{"name", "web"}, {"host", "Web.Example"}, {"port", 22}, {"username", "Ann"}});
  const auto plain = stored({{"name", "plain"}, {"host", "plain.example"}});
  const auto blank_user = stored({{"name", "blank"}, {"host", "blank.example"}});
  // Sets an empty user name directly in the table. A candidate without a user has to match this
  // row just as it matches plain, which was stored without one.
  exec("UPDATE connections SET username = '' WHERE id = ?", blank_user);
  // A connection that belongs to a team counts as a duplicate as well.
  const auto other = stored({{"name", "other"}, {"host", "team.example"}, {"teamId", team}});
  const auto gone = stored({{"name", "gone"}, {"host", "gone.example"}});
  // Once deleted, the connection must no longer be reported, although its host is the same.
  ok("delete_connections", {{"ids", {gone}}});
  // Two stored connections fit the host twin. The answer must be a definite one, and the test
  // expects the second, b-later.
  stored({{"name", "A-first"}, {"host", "twin.example"}});
  const auto later = stored({{"name", "b-later"}, {"host", "twin.example"}});

  auto p = preview({{"source", "ssh_config"},
                    {"content",
                     "Host web\n HostName web.example\n User ann\n"
                     "Host web2\n HostName web.example\n User ann\n Port 2222\n"
                     "Host plain\n HostName plain.example\n"
                     "Host blank\n HostName blank.example\n"
                     "Host team\n HostName team.example\n"
                     "Host gone\n HostName gone.example\n"
                     "Host twin\n HostName twin.example\n"}});
  std::map<std::string, Json> dup;
  // Keyed by alias, so the checks below do not depend on the order of the candidates.
  for (const auto& c : p["candidates"]) dup[c["name"].get<std::string>()] = c["duplicateOf"];
  EXPECT_EQ(dup["web"], web);
  // Host and user equal those of web; port 2222 against 22 is enough to make it a different
  // connection.
  EXPECT_TRUE(dup["web2"].is_null());
  EXPECT_EQ(dup["plain"], plain);
  EXPECT_EQ(dup["blank"], blank_user);
  EXPECT_EQ(dup["team"], other);
  EXPECT_TRUE(dup["gone"].is_null());
  EXPECT_EQ(dup["twin"], later);
}

TEST_F(PreviewTest, ExportFile) {
  // A higher version, an unknown key, a tag with spaces and a forward with port 0 all pass without
  // a warning. The preview passes values on as they are written.
  const std::string file = R"({"format": "spindlecrest-export", "version": 7, "exportedAt": 1, "connections": [
    {"name": "a", "host": "a.example", "tags": ["B", "env:x", "not a tag"], "notes": "n", "jumpHost": "b",
     "portForwards": [{"kind": "local", "bindHost": "", "bindPort": 0, "destHost": "", "destPort": 0}],
     "unknown": true},
    {"name": "b", "host": "b.example", "port": 2200, "username": null}]})";
  auto p = json_preview(file);
  ASSERT_EQ(p["candidates"].size(), 2u);
  const auto& a = p["candidates"][0];
  // The file gives no port for this connection, so the default is filled in.
  EXPECT_EQ(a["port"], 22);
  EXPECT_EQ(a["tags"], Json::array({"B", "env:x", "not a tag"}));
  EXPECT_EQ(a["notes"], "n");
  // The export calls this jumpHost; the candidate has it under the same key as an ssh config
  // import.
  EXPECT_EQ(a["proxyJump"], "b");
  EXPECT_TRUE(a["identityFile"].is_null());
  EXPECT_EQ(a["portForwards"][0]["bindPort"], 0);  // as written, not validated here
  EXPECT_EQ(p["candidates"][1]["port"], 2200);
  EXPECT_TRUE(p["warnings"].empty());

  const std::string prefix = "Not a Spindlecrest export file";
  EXPECT_EQ(
      refused("preview_import", {{"source", "json"}, {"content", R"({"format": "other", "version": 1, "exportedAt": 1,
                                                       "connections": []})"}}),
      prefix);
  // A wrong format name yields the bare prefix, while these yield the prefix, a colon and a
  // detail. They are unfinished JSON, a missing exportedAt, a connection without a host, an array
  // in place of the object, and arrays nested 100 deep.
  for (const std::string& bad :
       std::vector<std::string>{"{", R"({"format": "spindlecrest-export", "version": 1, "connections": []})",
                                R"({"format": "spindlecrest-export", "version": 1, "exportedAt": 1,
                              "connections": [{"name": "x"}]})",
                                "[]", std::string(100, '[') + std::string(100, ']')}) {
    // rfind with position 0 looks only at the start, so this means "begins with". The detail after
    // the colon is left open.
    EXPECT_EQ(refused("preview_import", {{"source", "json"}, {"content", bad}}).rfind(prefix + ": ", 0), 0u) << bad;
  }
}

TEST_F(PreviewTest, DefaultConfigPath) {
  const char* saved = std::getenv("HOME");
  // Copied before setenv runs, because changing the variable may invalidate the pointer that
  // getenv returned.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", dir.path.c_str(), 1);
  // The folder has no .ssh/config yet, and the command answers null instead of a path to a file
  // that does not exist.
  EXPECT_TRUE(ok("default_ssh_config_path").is_null());
  const auto path = write(".ssh/config", "Host x\n");
  EXPECT_EQ(ok("default_ssh_config_path"), path);
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
