/*
 * Checks how a stored connection becomes an ssh command line and how that command is started in a
 * terminal window. The first test compares the command, or the refusal, for a table of connections
 * linked by jump hosts. The launcher tests replace PATH with a private directory of shell scripts,
 * so the program search, the arguments and the use count can be observed without a real terminal.
 * A started script runs detached, so its arguments come back through a file the tests wait for.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "db/db_fixture.hpp"
#include "ssh/ssh_fixture.hpp"
#include "ssh/system_terminal.hpp"

using namespace spindlecrest;

namespace {

namespace fs = std::filesystem;

// Joins finished JSON objects into the text of an array. The size exceeds 1 once an item follows
// the bracket, so commas go only between items.
std::string forwards(std::initializer_list<const char*> items) {
  std::string out = "[";
  for (const char* i : items) out += std::string(out.size() > 1 ? "," : "") + i;
  return out + "]";
}

struct SystemTerminal : sc_test::SshRecords {
  // Returns the command line on success and the error text otherwise, so one table can hold both
  // outcomes.
  std::string command(const std::string& id) {
    auto a = call("system_ssh_command", {{"connectionId", id}});
    return a.ok ? a.json().get<std::string>() : a.text;
  }
};

}  // namespace

// The target loses its brackets, but a hop in -J needs them because a colon separates its port:
// "[fe80::1]" becomes carol@[fe80::1]:22, while "[fe80::2]" ends the line as fe80::2. Hops carry
// their port even when it is 22; the target gets -p only for another one.
TEST_F(SystemTerminal, CommandLines) {
  add_credential("cred-carol", "carol");
  add_credential("cred-none", std::nullopt);
  add_connection({.id = "web1", .host = "web1", .username = "alice"});
  add_connection({.id = "bastion", .host = "bastion", .username = "bob"});
  add_connection({.id = "behind", .host = "web1", .port = 2222});
  add_connection({.id = "v6", .host = "[fe80::1%eth0]"});
  add_connection({.id = "v6-jump", .host = "[fe80::1]", .credential_id = "cred-carol"});
  add_connection({.id = "v6-behind", .host = "[fe80::2]"});
  add_connection({.id = "scoped-jump", .host = "[fe80::1%eth0]"});
  add_connection({.id = "behind-scoped", .host = "h"});
  // An empty bind host is left out, giving 8080:db:5432, while "*" is kept. A dynamic forward has
  // no destination, and IPv6 addresses get brackets on both sides. The username passes unchanged
  // here because it belongs to the target; the same $ and backslash are refused in a jump host's
  // name below.
  add_connection({.id = "fwd",
                  .host = "h",
                  .username = "DOMAIN\\$svc@corp",
                  .port_forwards = forwards(
                      {R"({"kind":"local","bindHost":"","bindPort":8080,"destHost":"db","destPort":5432})",
                       R"({"kind":"remote","bindHost":"*","bindPort":9000,"destHost":"localhost","destPort":3000})",
                       R"({"kind":"dynamic","bindHost":"127.0.0.1","bindPort":1080,"destHost":"","destPort":0})",
                       R"({"kind":"local","bindHost":"::1","bindPort":1,"destHost":"fe80::3%eth0","destPort":2})"})});
  // The credential supplies the username only when the connection has none, so own-user below
  // still logs in as dave. A deleted credential is an error and does not fall back to a command
  // without -l.
  add_connection({.id = "cred-user", .host = "h", .credential_id = "cred-carol"});
  add_connection({.id = "own-user", .host = "h", .username = "dave", .credential_id = "cred-carol"});
  add_connection({.id = "gone-cred", .host = "h", .credential_id = "cred-none"});
  exec("UPDATE credentials SET is_deleted = 1 WHERE id = 'cred-none'");
  // A value with a leading dash could be read by ssh as an option, so such usernames and hosts are
  // refused, as are spaces.
  add_connection({.id = "bad-user", .host = "h", .username = "-oProxyCommand=x"});
  add_connection({.id = "spaced-user", .host = "h", .username = "a b"});
  add_connection({.id = "option-host", .host = "-oProxyCommand=x"});
  add_connection({.id = "jump-dollar", .host = "j", .username = "a$b"});
  add_connection({.id = "jump-backslash", .host = "j", .username = "a\\b"});
  add_connection({.id = "behind-dollar", .host = "h"});
  add_connection({.id = "behind-backslash", .host = "h"});
  // The port column takes 0, 70000 and -1, so the range has to be checked when the command is
  // built, for a jump host as well as for the target.
  add_connection({.id = "port0", .host = "h", .port = 0});
  add_connection({.id = "port70000", .host = "h", .port = 70000});
  add_connection({.id = "jump-negative", .host = "j", .port = -1});
  add_connection({.id = "behind-negative", .host = "h"});
  add_connection(
      {.id = "bad-bind",
       .host = "h",
       .port_forwards = forwards({R"({"kind":"local","bindHost":"a b","bindPort":1,"destHost":"d","destPort":2})"})});
  add_connection(
      {.id = "bad-dest",
       .host = "h",
       .port_forwards = forwards({R"({"kind":"remote","bindHost":"","bindPort":1,"destHost":"x;y","destPort":2})"})});
  add_connection({.id = "loop", .host = "h"});
  // These links make v6-behind a chain of two hops. The walk goes from the target to v6-jump to
  // bastion, but -J lists hops in the order they are connected, so bastion comes first.
  set_jump_host("behind", "bastion");
  set_jump_host("v6-behind", "v6-jump");
  set_jump_host("v6-jump", "bastion");
  set_jump_host("behind-scoped", "scoped-jump");
  set_jump_host("behind-dollar", "jump-dollar");
  set_jump_host("behind-backslash", "jump-backslash");
  set_jump_host("behind-negative", "jump-negative");
  // A connection that jumps through itself is the shortest loop; following the links has to stop
  // with an error.
  set_jump_host("loop", "loop");
  auto refusal = [](const char* kind, const char* value) {
    return std::string("The ") + kind + " \"" + value + "\" can't be passed to the system ssh client";
  };

  struct Case {
    const char* id;
    std::string line;
  } cases[] = {
      {"web1", "ssh -l alice web1"},
      {"behind", "ssh -J bob@bastion:22 -p 2222 web1"},
      {"v6", "ssh fe80::1%eth0"},
      {"v6-behind", "ssh -J bob@bastion:22,carol@[fe80::1]:22 fe80::2"},
      {"fwd",
       "ssh -L 8080:db:5432 -R *:9000:localhost:3000 -D 127.0.0.1:1080 -L [::1]:1:[fe80::3%eth0]:2 "
       "-l DOMAIN\\$svc@corp h"},
      {"cred-user", "ssh -l carol h"},
      {"own-user", "ssh -l dave h"},
      {"gone-cred", "credential not found"},
      {"bad-user", refusal("username", "-oProxyCommand=x")},
      {"spaced-user", refusal("username", "a b")},
      {"option-host", refusal("host", "-oProxyCommand=x")},
      {"behind-scoped", refusal("host", "fe80::1%eth0")},
      {"behind-dollar", refusal("username", "a$b")},
      {"behind-backslash", refusal("username", "a\\b")},
      {"port0", refusal("port", "0")},
      {"port70000", refusal("port", "70000")},
      {"behind-negative", refusal("port", "-1")},
      {"bad-bind", refusal("forward address", "a b")},
      {"bad-dest", refusal("forward destination", "x;y")},
      {"loop", "Jump hosts form a loop"},
      {"nope", "connection not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(command(c.id), c.line) << c.id;
}

namespace {

// Stub programs on a private PATH; a terminal stub writes the arguments it was given.
struct Launcher : SystemTerminal {
  fs::path bin = file.dir / "bin";
  fs::path record = file.dir / "argv";
  // Environment changes hold for the whole process, so the old value is kept for the destructor to
  // put back for later tests.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  Launcher() {
    fs::create_directories(bin);
    // Only this directory is searched, so terminals installed on the machine cannot be picked. The
    // scripts name /bin/sh and /bin/mv in full for the same reason.
    setenv("PATH", bin.c_str(), 1);
    // The semicolon in the name must reach the terminal as a comma: the tests expect "a,b" in the
    // title.
    add_connection({.id = "c", .host = "web1", .username = "alice", .name = "a;b"});
  }
  ~Launcher() override { setenv("PATH", saved_path.c_str(), 1); }

  // The stream is a temporary that closes at the end of its statement, so the script is complete
  // before it becomes executable. Starting a file still open for writing could fail.
  void program(const std::string& name, const std::string& text) {
    std::ofstream(bin / name) << text;
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // Writes one argument per line to a second file and renames it at the end. The wait in
  // recorded() stops as soon as the name exists, so the record must appear complete.
  void terminal(const std::string& name) {
    const auto tmp = (file.dir / "argv.tmp").string();
    program(name,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + tmp + "' && /bin/mv '" + tmp + "' '" + record.string() + "'\n");
  }
  void ssh() { program("ssh", "#!/bin/sh\nexit 0\n"); }
  // The recorded arguments, once the detached stub has written them.
  std::vector<std::string> recorded() {
    // Waits up to 500 times 20 ms, ten seconds in all. After that the list is empty and the
    // comparison in the test fails.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::int64_t uses() { return scalar("SELECT connect_count FROM connection_local_state WHERE connection_id = 'c'"); }
};

using V = std::vector<std::string>;

}  // namespace

// With both terminals on PATH, the recorded "-T title -e" form shows that x-terminal-emulator was
// chosen, since gnome-terminal is given "--title=". ssh is passed by its full path, not by its
// bare name.
TEST_F(Launcher, FirstTerminalOnPathRunsSshAndCountsTheUse) {
  ssh();
  terminal("x-terminal-emulator");
  terminal("gnome-terminal");
  EXPECT_TRUE(ok("open_in_system_terminal", {{"connectionId", "c"}}).is_null());
  EXPECT_EQ(recorded(), (V{"-T", "a,b", "-e", (bin / "ssh").string(), "-l", "alice", "web1"}));
  EXPECT_EQ(uses(), 1);
}

TEST_F(Launcher, EachTerminalWithItsOwnForm) {
  ssh();
  struct Case {
    const char* program;
    V leading;
  } cases[] = {
      {"gnome-terminal", {"--title=a,b", "--"}},
      {"konsole", {"-p", "tabtitle=a,b", "-e"}},
      {"xfce4-terminal", {"--title=a,b", "-x"}},
      {"xterm", {"-T", "a,b", "-e"}},
  };
  int opened = 0;
  for (const auto& c : cases) {
    // Leaves one terminal at a time on PATH, so the order of the search cannot decide the outcome.
    for (const auto& other : cases) fs::remove(bin / other.program);
    // Without this, recorded() would find the previous row's file at once and return its
    // arguments.
    fs::remove(record);
    terminal(c.program);
    EXPECT_TRUE(ok("open_in_system_terminal", {{"connectionId", "c"}}).is_null());
    V want = c.leading;
    want.insert(want.end(), {(bin / "ssh").string(), "-l", "alice", "web1"});
    EXPECT_EQ(recorded(), want) << c.program;
    // The rows share connection c, so its count must grow by exactly one per launch.
    EXPECT_EQ(uses(), ++opened);
  }
}

// The steps build on each other. With neither program present the missing ssh is reported first;
// once ssh exists, the missing terminal is. None of the failed starts may raise the use count.
TEST_F(Launcher, Failures) {
  EXPECT_EQ(refused("open_in_system_terminal", {{"connectionId", "c"}}),
            "Could not open a terminal: the OpenSSH client (ssh) is not installed");
  ssh();
  EXPECT_EQ(refused("open_in_system_terminal", {{"connectionId", "c"}}),
            "Could not open a terminal: no terminal program was found");
  // The file is executable but has neither a #! line nor a binary header, so the start itself
  // fails. That error has to travel back to the caller even though the terminal runs detached.
  program("x-terminal-emulator", "not a program\n");
  EXPECT_EQ(refused("open_in_system_terminal", {{"connectionId", "c"}}),
            "Could not open a terminal: Exec format error");
  EXPECT_EQ(uses(), 0);
  // Without the execute bit the file no longer counts as a program, so the search finds nothing
  // and no start is tried.
  fs::permissions(bin / "x-terminal-emulator", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(refused("open_in_system_terminal", {{"connectionId", "c"}}),
            "Could not open a terminal: no terminal program was found");
  // With a working xterm in place, only the check of the host can stop the launch, and the absent
  // record file shows that nothing was started.
  exec("UPDATE connections SET host = 'bad host' WHERE id = 'c'");
  terminal("xterm");
  EXPECT_EQ(refused("open_in_system_terminal", {{"connectionId", "c"}}),
            "The host \"bad host\" can't be passed to the system ssh client");
  EXPECT_FALSE(fs::exists(record));
}

// The trigger makes the insert of the use count fail. The terminal must open and the command must
// succeed all the same, with the error going to the log as the only message.
TEST_F(Launcher, AFailedUseCountIsOnlyLogged) {
  ssh();
  terminal("xterm");
  exec("CREATE TRIGGER refuse_local BEFORE INSERT ON connection_local_state BEGIN SELECT RAISE(ABORT, 'full'); END");
  sc_test::LogCapture logs;
  EXPECT_TRUE(ok("open_in_system_terminal", {{"connectionId", "c"}}).is_null());
  EXPECT_EQ(recorded().back(), "web1");
  EXPECT_EQ(logs.texts("spindlecrest_lib::ssh"), V{"could not record the use of the connection: database error: full"});
}
