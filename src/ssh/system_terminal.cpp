/*
 * Turns a saved connection and its chain of jump hosts into OpenSSH arguments, then either joins
 * them into one line or runs them in a desktop terminal. Both ways go through ssh_command_args,
 * which resolves the chain and checks hosts, users, ports and forward addresses before it builds
 * the list. Opening goes on through launch_terminal, which picks a terminal from PATH, to
 * spawn_detached, which starts it. A refused value throws before any process is made.
 */
#include "ssh/system_terminal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "credentials/credential_store.hpp"
#include "records/connections.hpp"
#include "ssh/hops.hpp"

namespace spindlecrest {

namespace {

// ":" admits IPv6 addresses and "%" their zone, as in fe80::1%eth0.
constexpr std::string_view kHostExtra = ":%";
// A jump host travels inside OpenSSH's ProxyCommand, which expands "%" and runs through a shell.
constexpr std::string_view kJumpHostExtra = ":";
constexpr std::string_view kUserExtra = "@\\$";
// Leaves out the backslash and dollar of kUserExtra, which a shell would interpret.
constexpr std::string_view kJumpUserExtra = "@";
constexpr std::string_view kForwardExtra = ":%";

[[noreturn]] void refuse(std::string_view kind, std::string_view value) {
  throw AppError::validation(fmt::format("The {} \"{}\" can't be passed to the system ssh client", kind, value));
}

struct HopSpec {
  std::string host;
  std::optional<std::string> user;
  std::int64_t port;
};

// A host written as [::1] becomes ::1: check_ssh_arg refuses brackets, and bracket_host adds them
// again where a port follows.
std::string stripped_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return std::string(host);
}

Task<HopSpec> hop_spec(db::Handle& db, const Connection& c, bool jump_host) {
  std::optional<std::string> user = c.username;
  if (c.credential_id) {
    const Credential cred = co_await get_credential(db, *c.credential_id);
    // The connection's own username wins over the credential's; with neither, the user stays unset
    // and no user is passed to ssh.
    if (!user) user = cred.username;
  }
  HopSpec spec{check_ssh_arg("host", stripped_host(c.host), jump_host ? kJumpHostExtra : kHostExtra), std::nullopt,
               c.port};
  if (user) spec.user = check_ssh_arg("username", *user, jump_host ? kJumpUserExtra : kUserExtra);
  if (c.port < 1 || c.port > 65535) refuse("port", std::to_string(c.port));
  co_return spec;
}

std::string checked_forward_host(std::string_view kind, const std::string& host) {
  // An empty host and "*" would fail check_ssh_arg, so they bypass it; for a bind address,
  // bind_spec then writes the port alone or "*:port".
  return host.empty() || host == "*" ? host : check_ssh_arg(kind, host, kForwardExtra);
}

// ---- the terminal launcher

// An executable regular file named `name` in an absolute folder of PATH.
std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries are skipped, so the result does not depend on the working
    // directory: "/usr/bin::bin:/bin" tries /usr/bin, then /bin.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = (std::filesystem::path(dir) / name).string();
      struct stat st {};
      // The regular-file test matters because a folder can pass the X_OK check too.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

struct TerminalForm {
  std::string_view program;
  // The arguments before "ssh": {flag, title} or one "flag=title" word.
  std::vector<std::string> (*leading)(const std::string& title);
};

// The order is the preference, since launch_terminal takes the first program it finds. Each form
// ends with the flag after which that terminal expects the command to run.
const TerminalForm kTerminals[] = {
    {"x-terminal-emulator",
     [](const std::string& t) {
       return std::vector<std::string>{"-T", t, "-e"};
     }},
    {"gnome-terminal",
     [](const std::string& t) {
       return std::vector<std::string>{"--title=" + t, "--"};
     }},
    {"konsole",
     [](const std::string& t) {
       return std::vector<std::string>{"-p", "tabtitle=" + t, "-e"};
     }},
    {"xfce4-terminal",
     [](const std::string& t) {
       return std::vector<std::string>{"--title=" + t, "-x"};
     }},
    {"xterm",
     [](const std::string& t) {
       return std::vector<std::string>{"-T", t, "-e"};
     }},
};

[[noreturn]] void cannot_open(std::string_view why) {
  throw AppError::ssh(fmt::format("Could not open a terminal: {}", why));
}

// Runs `argv` detached: its own session, reparented away from us, so nothing waits for it. An
// exec failure comes back through a close-on-exec pipe.
void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  // The pointers borrow from `args`, which must stay unchanged until the fork; the child then
  // works on its own copy of the memory.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) cannot_open(std::strerror(errno));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child < 0) {
    // Saved first, because the close calls may overwrite errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    if (null_fd >= 0) ::close(null_fd);
    cannot_open(std::strerror(err));
  }
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    // The middle process exits at once, which hands the grandchild to another parent and lets our
    // waitpid return without waiting for the terminal. Its exit code 1 reports a failed second
    // fork.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // The copy on descriptor 0 does not inherit close-on-exec, so the terminal keeps it as its
    // standard input.
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    const int err = errno;
    [[maybe_unused]] auto n = ::write(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  if (null_fd >= 0) ::close(null_fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  // A successful exec closes the last write end and the read returns 0; a failed one delivers the
  // grandchild's errno. This works only because the parent has closed its own write end, without
  // which the read would never end.
  while ((got = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (got == static_cast<ssize_t>(sizeof err)) cannot_open(std::strerror(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) cannot_open("could not start the terminal process");
}

void launch_terminal(const std::string& title, const std::vector<std::string>& ssh_args) {
  const auto ssh = find_on_path("ssh");
  if (!ssh) cannot_open("the OpenSSH client (ssh) is not installed");
  for (const auto& form : kTerminals) {
    const auto program = find_on_path(form.program);
    if (!program) continue;
    std::vector<std::string> argv{std::string(form.program)};
    for (auto& a : form.leading(title)) argv.push_back(std::move(a));
    // The full path found here is passed on, so the terminal need not search for ssh itself.
    argv.push_back(*ssh);
    argv.insert(argv.end(), ssh_args.begin(), ssh_args.end());
    spawn_detached(*program, argv);
    // Only the first terminal found is tried: if starting it fails, spawn_detached throws and the
    // later forms are not reached.
    return;
  }
  cannot_open("no terminal program was found");
}

}  // namespace

std::string check_ssh_arg(std::string_view kind, std::string_view value, std::string_view extra) {
  if (value.empty() || value.front() == '-') refuse(kind, value);
  // The ranges are spelled out so that the locale has no say; bytes outside ASCII are refused. No
  // caller here allows a comma, so a value can't add a hop to the -J list.
  for (char c : value) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!plain && extra.find(c) == std::string_view::npos) refuse(kind, value);
  }
  return std::string(value);
}

std::string bracket_host(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out(1, '[');
  out += host;
  out += ']';
  return out;
}

std::string bind_spec(const PortForward& f) {
  if (f.bind_host.empty()) return std::to_string(f.bind_port);
  return bracket_host(f.bind_host) + ":" + std::to_string(f.bind_port);
}

std::string dest_spec(const PortForward& f) { return bracket_host(f.dest_host) + ":" + std::to_string(f.dest_port); }

Task<SshCommand> ssh_command_args(db::Handle& db, std::string connection_id) {
  const std::vector<Connection> chain = co_await resolve_hops(db, std::move(connection_id));
  std::vector<HopSpec> specs;  // outermost jump host first, target last
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // The chain starts with the target, so the reversed walk meets it last; the flag is true for
    // the hops before it.
    specs.push_back(co_await hop_spec(db, *it, std::next(it) != chain.rend()));
  }
  const Connection& target = chain.front();
  for (const auto& f : target.port_forwards) {
    // The result can be dropped because the check returns the value unchanged or throws; the specs
    // below use the saved strings.
    checked_forward_host("forward address", f.bind_host);
    checked_forward_host("forward destination", f.dest_host);
  }

  SshCommand out{target.name, {}};
  if (specs.size() > 1) {
    std::string jumps;
    // Stops before the target. Hops ops@gw port 22 and fe80::1 port 2222 without a user give
    // "ops@gw:22,[fe80::1]:2222".
    for (std::size_t i = 0; i + 1 < specs.size(); ++i) {
      if (i > 0) jumps += ',';
      if (specs[i].user) jumps += *specs[i].user + "@";
      jumps += bracket_host(specs[i].host) + ":" + std::to_string(specs[i].port);
    }
    out.args.insert(out.args.end(), {"-J", jumps});
  }
  for (const auto& f : target.port_forwards) {
    switch (f.kind) {
      // With no bind host, port 8080 and destination ::1 port 80, this gives "8080:[::1]:80".
      case ForwardKind::Local: out.args.insert(out.args.end(), {"-L", bind_spec(f) + ":" + dest_spec(f)}); break;
      case ForwardKind::Remote: out.args.insert(out.args.end(), {"-R", bind_spec(f) + ":" + dest_spec(f)}); break;
      case ForwardKind::Dynamic: out.args.insert(out.args.end(), {"-D", bind_spec(f)}); break;
    }
  }
  const HopSpec& last = specs.back();
  if (last.port != 22) out.args.insert(out.args.end(), {"-p", std::to_string(last.port)});
  if (last.user) out.args.insert(out.args.end(), {"-l", *last.user});
  // No brackets here, since the port travels separately in -p.
  out.args.push_back(last.host);
  co_return out;
}

Task<std::string> system_ssh_command(db::Handle& db, std::string connection_id) {
  const SshCommand cmd = co_await ssh_command_args(db, std::move(connection_id));
  std::string line = "ssh";
  for (const auto& a : cmd.args) line += " " + a;
  co_return line;
}

Task<void> open_in_system_terminal(db::Handle& db, std::string connection_id) {
  const SshCommand cmd = co_await ssh_command_args(db, connection_id);
  std::string title = cmd.name;
  // In konsole's -p value a semicolon separates properties and would cut the title short; "a;b"
  // becomes "a,b".
  std::replace(title.begin(), title.end(), ';', ',');
  // Launching waits on a child process and a pipe, so it goes through run_blocking, with its own
  // copies of the title and arguments.
  auto launch = [title, args = cmd.args] { launch_terminal(title, args); };
  co_await run_blocking(std::move(launch));
  // Reached only after a successful launch. The terminal is already open, so an AppError while
  // recording is logged instead of being reported as a failed opening.
  try {
    co_await record_connect(db, connection_id);
  } catch (const AppError& e) {
    log::target(log::kSsh).warn("could not record the use of the connection: {}", e.display());
  }
}

}  // namespace spindlecrest
