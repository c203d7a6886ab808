/*
 * Checks how a remote system is recognised from command output and how a user's choice overrides
 * the result. The first two tests are plain tables: one turns the text of both output streams into
 * an optional id and name, the other maps a single word to a known id. The last one runs the
 * override command against connection_local_state rows and checks which columns a choice, its
 * removal and a failed batch may touch.
 */
#include "ssh/os_detect.hpp"
#include "ssh/ssh_fixture.hpp"

using namespace spindlecrest;

// An unknown ID falls through to ID_LIKE, so "mything" with "rhel fedora" gives rhel, and within a
// value the first known word counts. The uname line is the last resort: "Linux" followed by
// ID=ubuntu gives ubuntu. Keys must match exactly, so "id=" and "ID =" are ignored.
TEST(ParseOsRelease, Table) {
  const std::string long_name(150, 'n');
  // 150 two-byte characters; the cut keeps 100 of them (200 bytes).
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xC3\xA9";
  struct Case {
    std::string out;
    // The Windows shell's complaint counts only when the output is blank; with "x" as output the
    // same text gives no id.
    std::string err;
    std::optional<std::string> id;
    // An empty name differs from none: an empty PRETTY_NAME still wins over NAME and gives "". One
    // outer pair of quotes is removed first, and escapes are resolved only inside double quotes.
    // In the row ending in name\" the last quote closes the pair, which leaves a lone backslash
    // that is kept.
    std::optional<std::string> name;
  } cases[] = {
      {"Linux\nNAME=\"Ubuntu\"\nID=ubuntu\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n", "", "ubuntu", "Ubuntu 22.04.3 LTS"},
      {"Linux\r\nID=ol\r\nNAME='Oracle Linux'\r\n", "", "oracle", "Oracle Linux"},
      {"ID=opensuse-tumbleweed\n", "", "opensuse", std::nullopt},
      {"ID=mything\nID_LIKE=\"rhel fedora\"\n", "", "rhel", std::nullopt},
      {"ID=\"unknown ubuntu\"\n", "", "ubuntu", std::nullopt},
      {"Linux\nID=linux\n", "", "linux", std::nullopt},
      {"ID=mything\n", "", std::nullopt, std::nullopt},
      {"ID=UBUNTU\nID=debian\n", "", "ubuntu", std::nullopt},  // the first line of a key wins
      {"Darwin\ncat: /etc/os-release: No such file or directory\n", "", "macos", "macOS"},
      {"FreeBSD\n", "", "freebsd", std::nullopt},
      {"MINGW64_NT-10.0-19045\n", "", "windows", std::nullopt},
      {"msys_nt-10.0\n", "", "windows", std::nullopt},
      {"CYGWIN_NT-10.0\n", "", "windows", std::nullopt},
      {"  \n", "'uname' is not recognized as an internal or external command", "windows", std::nullopt},
      {"x\n", "'uname' is not recognized as an internal or external command", std::nullopt, std::nullopt},
      {"Linux\nSunOS\n", "", "linux", std::nullopt},  // only the first line without "=" is the uname line
      {"NAME=Plain\nPRETTY_NAME=\n", "", std::nullopt, ""},
      {"NAME=\"A \\\"quoted\\\" \\\\ name\\\"\n", "", std::nullopt, "A \"quoted\" \\ name\\"},
      {"NAME='it''s'\n", "", std::nullopt, "it''s"},
      {"NAME=\"\n", "", std::nullopt, "\""},
      {"PRETTY_NAME=" + long_name + "\n", "", std::nullopt, long_name.substr(0, 100)},
      {"PRETTY_NAME=" + wide + "\n", "", std::nullopt, wide.substr(0, 200)},
      {"id=ubuntu\nID =debian\n", "", std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_os_release(c.out, c.err);
    EXPECT_EQ(r.id, c.id) << c.out;
    EXPECT_EQ(r.name, c.name) << c.out;
  }
}

// Words are matched whole and without case, so AMZN gives amazon but ubuntu2 gives nothing. The
// word linux has no id here, yet the parser above answers linux for ID=linux after a Linux line,
// because that answer comes from the uname fallback.
TEST(NormalizeOsId, AliasesIdsAndLinux) {
  struct Case {
    const char* word;
    std::optional<std::string> id;
  } cases[] = {
      {"ol", "oracle"},          {"AMZN", "amazon"},     {"sle_hpc", "suse"},     {"opensuse-leap", "opensuse"},
      {"Debian", "debian"},      {"windows", "windows"}, {"linux", std::nullopt}, {"Linux", std::nullopt},
      {"ubuntu2", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(normalize_os_id(c.word), c.id) << c.word;
}

namespace {
// Reads the columns straight from the table, so the checks do not depend on how a command presents
// them.
struct OsOverride : sc_test::SshRecords {
  std::optional<std::string> override_of(const std::string& id) {
    return block_on(
        state.db->scalar<std::string>("SELECT os_override FROM connection_local_state WHERE connection_id = ?", id));
  }
  std::optional<std::int64_t> detected_at(const std::string& id) {
    return block_on(state.db->scalar<std::int64_t>(
        "SELECT os_detected_at FROM connection_local_state WHERE connection_id = ?", id));
  }
};
}  // namespace

// Connection a starts with a state row holding detection data and a count of 3, while b has none,
// so one call has to update the first and create the second.
TEST_F(OsOverride, SetsClearsAndRollsBack) {
  add_connection({.id = "a"});
  add_connection({.id = "b"});
  exec(
      "INSERT INTO connection_local_state (connection_id, os_id, os_detected_at, connect_count) VALUES ('a', 'debian', 50, 3)");
  const auto outbox = outbox_rows();

  // The id must be spelled exactly: "Ubuntu" is refused although "ubuntu" is accepted below, and
  // the refusal leaves the column empty.
  EXPECT_EQ(refused("set_os_override", {{"ids", {"a"}}, {"os", "Ubuntu"}}), "Unknown OS Ubuntu");
  EXPECT_EQ(override_of("a"), std::nullopt);

  EXPECT_TRUE(ok("set_os_override", {{"ids", {"a", "b"}}, {"os", "ubuntu"}}).is_null());
  EXPECT_EQ(override_of("a"), "ubuntu");
  EXPECT_EQ(override_of("b"), "ubuntu");
  EXPECT_EQ(detected_at("a"), 50);  // a choice keeps the detection time
  EXPECT_EQ(scalar("SELECT connect_count FROM connection_local_state WHERE connection_id = 'a'"), 3);

  // "none" is a choice that is stored like any other. Null below removes the choice and also
  // clears the detection time, while the detected os_id stays.
  EXPECT_TRUE(ok("set_os_override", {{"ids", {"a"}}, {"os", "none"}}).is_null());
  EXPECT_EQ(override_of("a"), "none");
  EXPECT_TRUE(ok("set_os_override", {{"ids", {"a"}}, {"os", nullptr}}).is_null());
  EXPECT_EQ(override_of("a"), std::nullopt);
  EXPECT_EQ(detected_at("a"), std::nullopt);
  EXPECT_EQ(scalar<std::string>("SELECT os_id FROM connection_local_state WHERE connection_id = 'a'"), "debian");

  // The second id names no connection, which fails in the database. The valid first id must stay
  // unset too, so the ids are written all together or not at all.
  auto refusal = refused("set_os_override", {{"ids", {"a", "no-such-connection"}}, {"os", "debian"}});
  EXPECT_EQ(refusal.rfind("database error: ", 0), 0u) << refusal;
  EXPECT_EQ(override_of("a"), std::nullopt);
  EXPECT_EQ(outbox_rows(), outbox);  // device-local: nothing for the log
}
