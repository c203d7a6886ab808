// The OpenSSH reader on texts: lines, arguments, blocks, lookups and forwards.
#include <gtest/gtest.h>

#include <random>

#include "import/ssh_config.hpp"

using namespace spindlecrest;

namespace {

// Feeds literal config texts to the OpenSSH reader and compares the outcome with expected values
// written by hand. Most tests go through read, which parses a text into blocks, resolves the
// blocks into candidates and gathers the warnings of both steps in one list, so a check on
// warnings covers parsing and resolving together. The argument splitter and the host and port
// parser are called directly, with tables of their own. The last test builds random blocks and
// holds the indexed lookup to the results of the plain scan.
struct Read {
  std::vector<HostBlock> blocks;
  std::vector<ImportCandidate> candidates;
  std::vector<std::string> warnings;
};

// Parsing has to run first, because resolving works from the blocks it fills in. The same home
// value goes to both steps; passing nullopt tests a user without a home folder.
Read read(const std::string& text, std::optional<std::string> home = "/home/ann") {
  Read r;
  parse_ssh_config(text, std::nullopt, home, 0, r.blocks, r.warnings);
  r.candidates = resolve_ssh_hosts(r.blocks, home, r.warnings);
  return r;
}

// Returns a reference into r, so r must outlive it. On a miss the failure is recorded and an empty
// static candidate comes back, which lets the caller's remaining checks run on a valid object.
const ImportCandidate& named(const Read& r, const std::string& name) {
  for (const auto& c : r.candidates) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no candidate " << name;
  static ImportCandidate none;
  return none;
}

// Keeps the order of the candidates, so comparisons with this list also pin the order in which
// aliases are reported.
std::vector<std::string> names(const Read& r) {
  std::vector<std::string> out;
  for (const auto& c : r.candidates) out.push_back(c.name);
  return out;
}

TEST(SshConfigArguments, SplitAsOpenSshDoes) {
  // A # opens a comment at the start of an argument but stays inside web#1. Quotes may begin
  // within a word and join its parts, an empty pair yields no argument, and an unclosed quote runs
  // to the end. Outside quotes a backslash escapes a space, a quote or a backslash; before other
  // characters it stays, which keeps Windows paths whole.
  struct Case {
    const char* value;
    std::vector<std::string> args;
  } cases[] = {
      {"web db  !bastion", {"web", "db", "!bastion"}},
      {"web # prod", {"web"}},
      {"web#1 x", {"web#1", "x"}},
      {"\"two words\" 'single \"inner\"'", {"two words", "single \"inner\""}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\" x", {"x"}},
      {"C:\\Users\\ann\\key", {"C:\\Users\\ann\\key"}},
      {"a\\ b \\\"q\\\" \\\\ \\x", {"a b", "\"q\"", "\\", "\\x"}},
      {"\"quoted\\ space\"", {"quoted\\ space"}},
      {"\"unclosed rest", {"unclosed rest"}},
      {"tab\tseparated", {"tab", "separated"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_config_arguments(c.value), c.args) << c.value;
}

TEST(SshConfigReader, AliasesAndFirstValues) {
  // The first value found in file order wins, and lines before the first Host apply to each alias.
  // For web this gives the user everyone, and web.lan from %h.lan, so the later HostName other has
  // no effect.
  auto r = read(
      "User everyone\n"
      "Host web db !bastion\n"
      "  User webuser\n"
      "  HostName %h.lan\n"
      "Host *.prod\n"
      "  Port 2222\n"
      "Host web\n"
      "  Port 80\n"
      "  HostName other\n");
  // Wildcard and negated patterns name no candidate, and the second Host web block adds no second
  // entry.
  EXPECT_EQ(names(r), (std::vector<std::string>{"web", "db"}));
  const auto& web = named(r, "web");
  EXPECT_EQ(web.username, "everyone");  // the implicit block comes first
  EXPECT_EQ(web.host, "web.lan");
  // The *.prod block does not match web, so its 2222 is passed over and the later Host web block
  // still supplies the port.
  EXPECT_EQ(web.port, 80);
  EXPECT_EQ(named(r, "db").host, "db.lan");
  EXPECT_TRUE(r.warnings.empty());
}

TEST(SshConfigReader, ValuesTable) {
  struct Case {
    const char* text;
    // Wider than a port needs, because 70000 must come through unchanged; 16 bits would turn it
    // into 4464.
    std::int64_t port;
    // An empty optional means the option is absent, unusable or set to none in any letter case. In
    // the token rows %% becomes one percent sign and unknown tokens such as %x stay. In
    // IdentityFile %h is the resolved h.example, while %n is still the alias a.
    std::optional<std::string> user, identity, jump, host;
  } cases[] = {
      {"Host a\n", 22, {}, {}, {}, "a"},
      {"Host a\nPort ssh\n", 22, {}, {}, {}, "a"},
      {"Host a\nPort +2200\n", 2200, {}, {}, {}, "a"},
      {"Host a\nPort 70000\n", 70000, {}, {}, {}, "a"},
      {"Host a\nIdentityFile NONE\nProxyJump None\n", 22, {}, {}, {}, "a"},
      {"Host a\nIdentityFile ~/.ssh/id_a\n", 22, {}, "/home/ann/.ssh/id_a", {}, "a"},
      {"Host a\nProxyJump me@Bastion:2200,second\n", 22, {}, {}, "me@Bastion:2200,second", "a"},
      {"Host a\nHostName 10%%.%h.%x\n", 22, {}, {}, {}, "10%.a.%x"},
      {"Host a\nUser bob\nPort 2022\nHostName h.example\nIdentityFile %d/k_%r_%h_%n_%p_%%_%z\n",
       2022,
       "bob",
       "/home/ann/k_bob_h.example_a_2022_%_%z",
       {},
       "h.example"},
      {"HOST a\nhOsTnAmE=x\nUSER = u\nport==2\n", 2, "u", {}, {}, "x"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    // Stops the test on a wrong count, since the next line would otherwise index an empty vector.
    ASSERT_EQ(r.candidates.size(), 1u) << c.text;
    const auto& got = r.candidates[0];
    EXPECT_EQ(got.port, c.port) << c.text;
    EXPECT_EQ(got.username, c.user) << c.text;
    EXPECT_EQ(got.identity_file, c.identity) << c.text;
    EXPECT_EQ(got.proxy_jump, c.jump) << c.text;
    EXPECT_EQ(got.host, c.host) << c.text;
  }
  // Without a home folder a tilde path stays as written.
  auto r = read("Host a\nIdentityFile ~/.ssh/id_a\n", std::nullopt);
  EXPECT_EQ(r.candidates[0].identity_file, "~/.ssh/id_a");
}

TEST(SshConfigReader, LinesThatAreIgnored) {
  // The bare Host near the end must not open a block: the User line after it still has to reach a.
  // A lone =, a keyword without a value and lines ending in CR are covered too.
  auto r = read("# comment\nHost a\nUser\n=\n   # indented comment\n\r\nHost\r\n  User\tu1 # trailing\r\n");
  ASSERT_EQ(names(r), std::vector<std::string>{"a"});
  EXPECT_EQ(r.candidates[0].username, "u1");
}

TEST(SshConfigReader, CaseAndDuplicates) {
  auto r = read("Host WEB\n  User caps\nHost web Web\n  User small\n");
  // Aliases keep their letter case; patterns match ignoring it.
  EXPECT_EQ(names(r), (std::vector<std::string>{"WEB", "web", "Web"}));
  // Host WEB matches the other two spellings as well and comes first, so its user beats small for
  // the three of them.
  for (const auto& c : r.candidates) EXPECT_EQ(c.username, "caps") << c.name;
  auto twice = read("Host a\nHost a\n");
  EXPECT_EQ(names(twice), std::vector<std::string>{"a"});
}

TEST(SshConfigReader, MatchBlocksHideTheirOptions) {
  // Options after a Match line are dropped until the next Host. Either Match block would apply to
  // a, and Match all would give b port 1001 ahead of its own 2000, so a leak would show in the
  // ports below.
  auto r = read(
      "Host a\n  User before\n"
      "Match host a\n  Port 1000\n"
      "Match all\n  Port 1001\n"
      "Host b\n  Port 2000\n");
  // Two Match blocks give one warning, unlike Include, which warns for each line.
  EXPECT_EQ(r.warnings, std::vector<std::string>{"`Match` blocks are not imported"});
  EXPECT_EQ(named(r, "a").port, 22);
  EXPECT_EQ(named(r, "b").port, 2000);
}

TEST(SshConfigReader, IncludeWithoutFolderWarnsPerLine) {
  auto r = read("Include a\nInclude b\nHost x\n");
  // Round brackets select the count and value constructor: two copies of the same text.
  EXPECT_EQ(r.warnings, (std::vector<std::string>(2, "`Include` directives were skipped")));
}

TEST(SshConfigForwards, Table) {
  // Brackets around an address are removed, and a missing bind address becomes an empty string.
  // Ports are judged by value, not by length: 008080 is 8080, while 0065536 and 000000 are out of
  // range. A socket path, a missing target or an extra argument turns the line into a warning.
  struct Case {
    const char* line;
    std::optional<PortForward> forward;  // none: the forward warning
  } cases[] = {
      {"LocalForward 8080 localhost:80", PortForward{ForwardKind::Local, "", 8080, "localhost", 80}},
      {"LocalForward [::1]:8080 [fe80::1]:80", PortForward{ForwardKind::Local, "::1", 8080, "fe80::1", 80}},
      {"LocalForward *:8080 db:5432 # db", PortForward{ForwardKind::Local, "*", 8080, "db", 5432}},
      {"RemoteForward 9000 localhost:22", PortForward{ForwardKind::Remote, "", 9000, "localhost", 22}},
      {"DynamicForward 1080", PortForward{ForwardKind::Dynamic, "", 1080, "", 0}},
      {"DynamicForward 127.0.0.1:1080", PortForward{ForwardKind::Dynamic, "127.0.0.1", 1080, "", 0}},
      {"RemoteForward 9000", std::nullopt},
      {"LocalForward 8080 /tmp/socket", std::nullopt},
      {"LocalForward 0 localhost:80", std::nullopt},
      {"LocalForward 008080 localhost:0080", PortForward{ForwardKind::Local, "", 8080, "localhost", 80}},
      {"RemoteForward +00009001 127.0.0.1:00023", PortForward{ForwardKind::Remote, "", 9001, "127.0.0.1", 23}},
      {"LocalForward 000000 localhost:80", std::nullopt},
      {"LocalForward 0065536 localhost:80", std::nullopt},
      {"LocalForward 8080 :80", std::nullopt},
      {"LocalForward 8080 localhost:80 extra", std::nullopt},
      {"DynamicForward 1080 extra", std::nullopt},
      {"LocalForward 8080 bad$host:80", std::nullopt},
      {"LocalForward [::1 localhost:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read(std::string("Host a\n  ") + c.line + "\n");
    const auto& got = r.candidates.at(0).port_forwards;
    if (c.forward) {
      ASSERT_EQ(got.size(), 1u) << c.line;
      EXPECT_EQ(got[0], *c.forward) << c.line;
      EXPECT_TRUE(r.warnings.empty()) << c.line;
    } else {
      EXPECT_TRUE(got.empty()) << c.line;
      ASSERT_EQ(r.warnings.size(), 1u) << c.line;
      // Searching with rfind from position 0 is a prefix test. The warning starts with the alias,
      // here a.
      EXPECT_EQ(r.warnings[0].rfind("a: skipped unsupported forward \"", 0), 0u) << r.warnings[0];
    }
  }
  // One line in two matching blocks: one forward, no warning.
  auto twice = read("Host a\n LocalForward 1 h:2\nHost *\n LocalForward 1 h:2\n");
  EXPECT_EQ(twice.candidates[0].port_forwards.size(), 1u);
  EXPECT_TRUE(twice.warnings.empty());
}

TEST(SshConfigForwards, HostPortTable) {
  // The port follows the last colon, so a:b:22 splits into a:b and 22. Its range is 1 to 65535,
  // and a bracketed address without a port is refused.
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  } cases[] = {
      {"80", std::pair<std::string, std::uint16_t>{"", 80}},
      {"+80", std::pair<std::string, std::uint16_t>{"", 80}},
      {"h:65535", std::pair<std::string, std::uint16_t>{"h", 65535}},
      {"[]:1", std::pair<std::string, std::uint16_t>{"", 1}},
      {"a:b:22", std::pair<std::string, std::uint16_t>{"a:b", 22}},
      {"h:65536", std::nullopt},
      {"h:0", std::nullopt},
      {"h:-1", std::nullopt},
      {"[::1]", std::nullopt},
      {"h:", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_host_port(c.text);
    // Comparing presence first makes it sound to read c.want inside the branch below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->host, c.want->first) << c.text;
      EXPECT_EQ(got->port, c.want->second) << c.text;
    }
  }
}

// The indexed lookup must give the plain scan's blocks for every alias, also for unknown ones.
TEST(SshConfigIndex, AgreesWithThePlainScan) {
  // A fixed seed repeats the same sequence of numbers on each run, so a failing alias can be
  // reproduced.
  std::mt19937 rng(7);
  // Mixes letter case, wildcards, negations and non-ASCII letters, the places where an index could
  // part from the scan.
  const std::vector<std::string> words = {"web",   "db",  "Web",   "*.prod", "db?",  "!db2", "*",
                                          "cache", "x*y", "ÄRGER", "ärger",  "!web", "db2"};
  std::vector<HostBlock> blocks;
  for (int i = 0; i < 300; ++i) {
    HostBlock b;
    // One to three patterns per block. About half get a digit from 0 to 4 appended, which yields
    // literals such as web3 for the numbered aliases below.
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k)
      b.patterns.push_back(words[rng() % words.size()] + (rng() % 2 ? "" : std::to_string(rng() % 5)));
    b.ignored = rng() % 17 == 0;
    if (rng() % 11 == 0) b.guards.push_back({words[rng() % words.size()]});
    // Leaves some blocks without a pattern, a case the index and the scan must treat alike.
    if (rng() % 29 == 0) b.patterns.clear();
    blocks.push_back(std::move(b));
  }
  const BlockIndex index(blocks);
  std::vector<std::string> aliases = {"web", "WEB", "db2", "db", "a.prod", "xzy", "ärger", "ÄRGER1", "nothing"};
  for (int i = 0; i < 5; ++i) aliases.push_back("web" + std::to_string(i));
  for (const auto& a : aliases) EXPECT_EQ(index.matching(a), matching_blocks_scan(blocks, a)) << a;
}

}  // namespace
