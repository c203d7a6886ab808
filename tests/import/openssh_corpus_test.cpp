// Every alias that preview_import finds in a corpus of configuration files resolves as `ssh -G`
// resolves it: host name, port, user, first identity file, jump host and forwards.
//
// OpenSSH takes "~" and relative Include paths from the password database's home folder, so each
// case runs `ssh -G` as root in a private mount namespace with the case's home bound over /root.
// ssh -G asks a resolver only for a case that canonicalizes host names; there a lookup reads
// /etc/hosts alone, in a network namespace of its own, so no name reaches the machine's resolver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "credentials/keygen.hpp"
#include "records/records_fixture.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

// Tells "not set" apart from OpenSSH's built-in defaults; both readers see it.
constexpr const char* kSentinel =
    "\nHost *\n"
    "    User sentinel-user\n"
    "    Port 2\n"
    "    IdentityFile /sentinel/key\n"
    "    ProxyJump sentinel-jump\n";

struct Forward {
  std::string kind, bind_host;
  int bind_port;
  std::string dest_host;
  int dest_port;
  auto operator<=>(const Forward&) const = default;
};

struct Resolved {
  std::string hostname, user;
  std::int64_t port = -1;
  std::optional<std::string> identity, jump;
  std::set<Forward> forwards;
};

std::string unbracket(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// "[host]:port", "host:port" or "port", as ssh -G prints them.
std::pair<std::string, int> host_port(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || text.back() == ']') return {"", std::stoi(text)};
  return {unbracket(text.substr(0, colon)), std::stoi(text.substr(colon + 1))};
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The identity file tokens that ssh_config(5) defines for the fields compared here.
std::string expand_identity(const std::string& raw, const Resolved& r, const std::string& alias,
                            const std::string& home) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char t = raw[++i];
    if (t == '%')
      out += '%';
    else if (t == 'd')
      out += home;
    else if (t == 'u')
      out += "root";
    else if (t == 'r')
      out += r.user;
    else if (t == 'h')
      out += r.hostname;
    else if (t == 'n')
      out += alias;
    else if (t == 'p')
      out += std::to_string(r.port);
    else
      out += std::string("%") + t;
  }
  if (out.rfind("~/", 0) == 0) out = home + out.substr(1);
  return out;
}

Resolved from_ssh(const std::string& output, const std::string& alias, const std::string& home) {
  Resolved r;
  std::istringstream in(output);
  std::string line;
  std::optional<std::string> raw_identity;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string key = lower(line.substr(0, sp));
    const std::string value = line.substr(sp + 1);
    if (key == "hostname")
      r.hostname = value;
    else if (key == "user")
      r.user = value;
    else if (key == "port")
      r.port = std::stoll(value);
    else if (key == "identityfile" && !raw_identity)
      raw_identity = value;
    else if (key == "proxyjump")
      r.jump = value;
    else if (key == "localforward" || key == "remoteforward" || key == "dynamicforward") {
      const std::string kind = key.substr(0, key.size() - 7);
      std::istringstream parts(value);
      std::string bind, dest;
      parts >> bind >> dest;
      // Socket paths and the one-argument reverse SOCKS form are left out on purpose.
      if (bind.find('/') != std::string::npos || dest.find('/') != std::string::npos) continue;
      if (dest == "[socks]:0") continue;
      auto [bh, bp] = host_port(bind);
      Forward f{kind, bh, bp, "", 0};
      if (!dest.empty()) std::tie(f.dest_host, f.dest_port) = host_port(dest);
      r.forwards.insert(f);
    }
  }
  if (raw_identity && *raw_identity != "none") r.identity = expand_identity(*raw_identity, r, alias, home);
  return r;
}

Resolved from_candidate(const Json& c) {
  Resolved r;
  r.hostname = lower(c["host"].get<std::string>());
  r.user = c["username"].is_null() ? "" : c["username"].get<std::string>();
  r.port = c["port"].get<std::int64_t>();
  if (!c["identityFile"].is_null()) r.identity = c["identityFile"].get<std::string>();
  if (!c["proxyJump"].is_null()) r.jump = c["proxyJump"].get<std::string>();
  for (const auto& f : c["portForwards"]) {
    // OpenSSH prints an unspecified listening address as nothing and "*" in brackets.
    r.forwards.insert({f["kind"].get<std::string>(), f["bindHost"].get<std::string>(), f["bindPort"].get<int>(),
                       f["destHost"].get<std::string>(), f["destPort"].get<int>()});
  }
  return r;
}

std::string print(const Resolved& r) {
  std::ostringstream o;
  o << "host=" << r.hostname << " port=" << r.port << " user=" << r.user << " id=" << r.identity.value_or("(null)")
    << " jump=" << r.jump.value_or("(null)") << " forwards:";
  for (const auto& f : r.forwards) {
    o << " " << f.kind << "[" << f.bind_host << "]:" << f.bind_port << "->[" << f.dest_host << "]:" << f.dest_port;
  }
  return o.str();
}

struct Corpus : sc_test::RecordsFixture {
  sc_test::TempDir scratch;
  std::optional<std::string> saved_home;

  Corpus() {
    if (const char* h = std::getenv("HOME")) saved_home = h;
  }
  ~Corpus() override {
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
  }

  // The case's files as <scratch>/home/.ssh, with the sentinel block after its config.
  fs::path install(const std::string& name) {
    const fs::path source = fs::path(std::getenv("SC_SOURCE_DIR")) / "tests/import/corpus" / name;
    const fs::path home = scratch.path / "home";
    const fs::path ssh = home / ".ssh";
    fs::create_directories(ssh);
    fs::copy(source, ssh, fs::copy_options::recursive);
    std::string config;
    if (fs::exists(ssh / "config.tail")) {
      config = sc_test::read_text("/etc/ssh/ssh_config") + sc_test::read_text(ssh / "config.tail");
    } else if (fs::exists(ssh / "config.lf")) {
      for (char c : sc_test::read_text(ssh / "config.lf"))
        config += c == '\n' ? std::string("\r\n") : std::string(1, c);
    } else {
      config = sc_test::read_text(ssh / "config");
    }
    sc_test::write_text(ssh / "config", config + kSentinel);
    if (fs::exists(ssh / "links")) {
      std::istringstream links(sc_test::read_text(ssh / "links"));
      std::string link, target;
      while (links >> link >> target) fs::create_symlink(target, ssh / link);
    }
    return home;
  }

  // ssh -G for each alias, in one namespace; none when the namespace cannot be made.
  std::optional<std::map<std::string, std::string>> openssh(const fs::path& home,
                                                            const std::vector<std::string>& aliases) {
    if (::geteuid() != 0) return std::nullopt;
    const auto hosts_only = scratch.path / "nsswitch.conf";
    sc_test::write_text(hosts_only, "hosts: files\n");
    std::vector<std::string> args{"unshare",
                                  "-m",
                                  "-n",
                                  "sh",
                                  "-c",
                                  "mount --bind \"$1\" /root && mount --bind \"$2\" /etc/nsswitch.conf || exit 97; "
                                  "shift 2; for a; do echo \"@@alias $a\"; "
                                  "ssh -G -F /root/.ssh/config \"$a\" 2>&1; echo \"@@rc $?\"; done",
                                  "sh",
                                  home.string(),
                                  hosts_only.string()};
    args.insert(args.end(), aliases.begin(), aliases.end());
    const auto out_file = scratch.path / "ssh-G.out";
    if (sc_test::run(args, out_file) != 0) return std::nullopt;
    std::map<std::string, std::string> out;
    std::istringstream in(sc_test::read_text(out_file));
    std::string line, current;
    while (std::getline(in, line)) {
      if (line.rfind("@@alias ", 0) == 0) {
        current = line.substr(8);
      } else if (line.rfind("@@rc ", 0) == 0) {
        EXPECT_EQ(line, "@@rc 0") << "ssh -G " << current << ":\n" << out[current];
      } else {
        out[current] += line + "\n";
      }
    }
    return out;
  }

  void check(const std::string& name, std::size_t at_least) {
    SCOPED_TRACE(name);
    const fs::path home = install(name);
    ::setenv("HOME", home.c_str(), 1);
    auto preview = ok("preview_import", {{"source", "ssh_config"}, {"path", (home / ".ssh/config").string()}});
    std::vector<std::string> aliases;
    for (const auto& c : preview["candidates"]) aliases.push_back(c["name"].get<std::string>());
    ASSERT_GE(aliases.size(), at_least) << preview.dump(2);
    auto ssh = openssh(home, aliases);
    if (!ssh) GTEST_SKIP() << "needs root and a private mount namespace (unshare -m) to run ssh -G";
    for (const auto& c : preview["candidates"]) {
      const std::string alias = c["name"].get<std::string>();
      const Resolved want = from_ssh((*ssh)[alias], alias, home.string());
      const Resolved got = from_candidate(c);
      EXPECT_EQ(print(got), print(want)) << alias;
    }
  }
};

TEST_F(Corpus, Debian) { check("debian", 2); }
TEST_F(Corpus, Patterns) { check("patterns", 7); }
TEST_F(Corpus, Tricky) { check("tricky", 12); }
TEST_F(Corpus, Includes) { check("includes", 7); }
TEST_F(Corpus, CrlfTabsAndEquals) { check("crlf", 2); }

// The corpus itself: includes skip folders, dot files and other extensions; scope stays.
TEST_F(Corpus, IncludesFindTheExpectedAliases) {
  const fs::path home = install("includes");
  ::setenv("HOME", home.c_str(), 1);
  auto preview = ok("preview_import", {{"source", "ssh_config"}, {"path", (home / ".ssh/config").string()}});
  std::vector<std::string> aliases;
  for (const auto& c : preview["candidates"]) aliases.push_back(c["name"].get<std::string>());
  EXPECT_EQ(aliases, (std::vector<std::string>{"from-b", "from-a", "from-link", "nested2", "nested1", "web", "after"}));
  // The sentinel's key file does not exist, which the preview says per host; nothing else.
  Json unreadable = Json::array();
  for (const auto& alias : aliases)
    unreadable.push_back(alias + ": not kept: IdentityFile /sentinel/key (No such file or directory)");
  EXPECT_EQ(preview["warnings"], unreadable);
}

}  // namespace
