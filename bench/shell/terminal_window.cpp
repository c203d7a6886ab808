// The terminal tab in the real window against the sshd fixture: `cat` of a 64 MiB file of printable
// lines followed by a marker, from the command's Enter to the marker in xterm.js's buffer (median of
// 5, MB/s), beside OpenSSH's `ssh host cat file > /dev/null` in the same run; keystroke-to-echo
// latency over 200 single keys (median and 99th percentile); and Ctrl+C during a `seq` flood, from
// the key two seconds in to the prompt's marker in the buffer (median of 5), beside OpenSSH's
// `ssh -tt` in a pty of the bench's own.
//
// Then the window beside a VTE terminal (xfce4-terminal running `ssh -tt` to the same server under
// the same X server), alternating, SC_BENCH_ROUNDS rounds (3): `cat` of 64 MiB of mixed text,
// `seq 1 3000000` and Ctrl+C two seconds into a flood, each timed at the server the same way for
// both: up to the terminal's answer to `ESC [ c` sent after the output, which a terminal gives once
// its parser has reached it. Prints the medians and the window's ratio to the VTE terminal, how
// many writes the window's terminal took, and what it was written after the Ctrl+C (what was on
// its way behind the key). SC_BENCH_VTE_ONLY runs only this part.
//
// Needs root (the fixture) and starts its own Xvfb when there is no display.
#include <gtk/gtk.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../db/bench_util.hpp"
#include "core/json.hpp"
#include "sshd_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/window_driver.hpp"
#include "window_app.hpp"

// Last: Xlib's macros (None, Status, Success, ...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

using namespace spindlecrest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

WebKitWebView* g_view = nullptr;
GtkWidget* g_window = nullptr;

// The main loop is pumped with short idle sleeps: a longer one would show in the latency figures.
constexpr std::chrono::microseconds kIdle{200};

template <class F>
bool pump_until(F done, std::chrono::milliseconds timeout) {
  return sc_test::pump_until(done, timeout, kIdle);
}

Json page(const std::string& body, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  return sc_test::page_json(g_view, body, timeout, kIdle);
}

void send_key(guint keyval, guint mods) { sc_test::send_key(g_window, keyval, mods); }

void type_text(const std::string& text) {
  for (unsigned char ch : text) send_key(sc_test::keyval_of(ch), 0);
}

// Waits in the page until the visible terminal holds `count` copies of `needle` (in its last
// `lines` lines up to the cursor when `lines` is not 0: a poll that reads the whole scrollback
// would take the page's time from xterm.js).
Json wait_for_count(const std::string& needle, int count, int poll_ms, int lines = 0) {
  const std::string text = lines > 0 ? "window.__scTest?.terminalText(undefined, " + std::to_string(lines) + ")"
                                     : "window.__scTest?.terminalText()";
  // Polls for up to 15 minutes: long enough for the slowest machine the figure is taken on.
  Json r = page("const needle = " + Json(needle).dump() + ", count = " + std::to_string(count) + R"(;
    const until = Date.now() + 900000;
    while (Date.now() < until) {
      const text = )" +
                    text + R"( ?? "";
      if (text.split(needle).length - 1 >= count) return { ok: true };
      await new Promise((r) => setTimeout(r, )" +
                    std::to_string(poll_ms) + R"());
    }
    return { ok: false, text: ()" +
                    text + R"( ?? "").slice(-2000) };
  )",
                std::chrono::seconds(960));
  if (r["ok"] != true) std::fprintf(stderr, "waiting for %d of %s: %s\n", count, needle.c_str(), r.dump().c_str());
  return r;
}

int count_in_terminal(const std::string& needle) {
  Json r = page("const t = window.__scTest?.terminalText() ?? \"\"; return t.split(" + Json(needle).dump() +
                ").length - 1;");
  return r.is_number() ? r.get<int>() : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Opens the main window, makes the connection and its key, and connects after the trust question.
bool connect_session(const sc_test::SshdFixture& sshd) {
  Json given = {{"key", sshd.file("user_key")}, {"port", sshd.pubkey_port}};
  Json r = page("const given = " + given.dump() + R"(;
    const call = async (cmd, args) => JSON.parse(await window.__scBridge.call(cmd, args ?? {}));
    const wait = async (find) => {
      for (let i = 0; i < 300; i++) {
        const el = find();
        if (el) return el;
        await new Promise((r) => setTimeout(r, 100));
      }
      return null;
    };
    const button = (label) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label);
    const sidebar = () => document.querySelector('nav[aria-label="Sidebar"]');
    const box = await wait(() => document.querySelector('input[type="checkbox"]'));
    if (!box) return { step: "agreement" };
    box.click();
    await wait(() => !button("Continue")?.disabled);
    button("Continue").click();
    const next = await wait(() => sidebar() || button("Continue without a master password"));
    if (next && next !== sidebar()) next.click();
    if (!(await wait(sidebar))) return { step: "main window" };
    await call("configure_updates", { enabled: false, channel: "stable" });
    localStorage.setItem("spindlecrest.testHooks", "1");
    const cred = await call("create_credential", { input: { name: "bench key", credType: "KEY", username: "root", privateKey: given.key } });
    if (!cred.ok) return { step: "credential", cred };
    const conn = await call("create_connection", { input: { name: "bench-box", host: "127.0.0.1", port: given.port, username: "root", credentialId: cred.result.id } });
    if (!conn.ok) return { step: "connection", conn };
    await call("test_emit", { event: "data-changed" });
    const row = await wait(() => [...document.querySelectorAll('[aria-label="Connections"] .row-name')].find((e) => e.textContent === "bench-box"));
    if (!row) return { step: "list" };
    row.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    const trust = await wait(() => button("Trust and connect"));
    if (!trust) return { step: "question" };
    trust.click();
    const input = await wait(() => document.body.innerText.includes("Connected to bench-box") && document.querySelector(".terminal-tab:not([hidden]) .xterm-helper-textarea"));
    if (!input) return { step: "connect" };
    input.focus();
    return { step: "done" };
  )");
  if (r["step"] != "done") {
    std::fprintf(stderr, "bench_terminal_window: %s\n", r.dump().c_str());
    return false;
  }
  gtk_window_present(GTK_WINDOW(g_window));
  gtk_widget_grab_focus(GTK_WIDGET(g_view));
  return wait_for_count("#", 1, 20)["ok"] == true;
}

// Waits `ms` with the main loop pumped.
void pump_for(int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  pump_until([&] { return Clock::now() >= until; }, std::chrono::milliseconds(ms + 1000));
}

// OpenSSH's `ssh -tt` in a pty of our own running the same flood: from the Ctrl+C two seconds in
// to the marker the remote shell prints after it, read off the pty as fast as it comes; seconds.
double openssh_interrupt(const sc_test::SshdFixture& sshd, int run) {
  std::string marker = "SSHINT" + std::to_string(run);
  // One argument: ssh joins its arguments into the remote shell's command line.
  std::string remote = "bash -c 'trap : INT; seq 1 1000000000; echo " + marker + "-$((40+2))'";
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::string key = (sshd.dir / "user_key").string(), port = std::to_string(sshd.pubkey_port);
    execl("/usr/bin/ssh", "ssh", "-tt", "-q", "-i", key.c_str(), "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-p", port.c_str(), "root@127.0.0.1", remote.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -1;
  std::string seen;
  char buf[65536];
  auto read_for = [&](Clock::time_point until, const std::string& needle) {
    while (Clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      // Keeps only a tail: the flood itself is not needed.
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.size() > 1 << 16) seen.erase(0, seen.size() - 4096);
      if (!needle.empty() && seen.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  read_for(Clock::now() + std::chrono::seconds(2), "");
  const char ctrl_c = 0x03;
  [[maybe_unused]] auto w = ::write(master, &ctrl_c, 1);
  auto t0 = Clock::now();
  bool found = read_for(Clock::now() + std::chrono::seconds(120), marker + "-42");
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(master);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return found ? took : -1;
}

// 64 MiB (`total`) of mixed text, the same every run: plain lines of 0-20 words (70 %), lines with
// SGR colours incl. 256-colour and truecolour (15 %), UTF-8 with box drawing and wide CJK (10 %),
// and long lines that wrap (5 %).
void write_mixed(const fs::path& file, std::size_t total) {
  std::mt19937 rng(42);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* const words[] = {"alpha", "build", "cache", "delta",  "error", "fetch", "green",
                                      "host",  "index", "json",  "kernel", "local", "merge", "node",
                                      "open",  "patch", "query", "route",  "state", "token"};
  static const char* const wide[] = {"─",  "│",  "┌",  "┐",  "└",  "┘", "├", "┤", "漢",
                                     "字", "終", "端", "日", "本", "é", "ü", "ß", "→"};
  std::string out;
  out.reserve(total);
  std::string line;
  while (true) {
    line.clear();
    int kind = pick(100);
    if (kind < 70) {
      for (int i = 0, n = pick(21); i < n; ++i) (line += i ? " " : "") += words[pick(20)];
    } else if (kind < 85) {
      for (int i = 0, n = pick(6) + 1; i < n; ++i) {
        int form = pick(3);
        if (form == 0) line += "\x1b[3" + std::to_string(pick(8)) + "m";
        if (form == 1) line += "\x1b[38;5;" + std::to_string(pick(256)) + "m";
        if (form == 2) {
          line += "\x1b[38;2;" + std::to_string(pick(256)) + ";" + std::to_string(pick(256)) + ";" +
                  std::to_string(pick(256)) + "m";
        }
        (line += words[pick(20)]) += ' ';
      }
      line += "\x1b[0m";
    } else if (kind < 95) {
      for (int i = 0, n = pick(30) + 1; i < n; ++i) (line += wide[pick(18)]) += pick(4) == 0 ? " " : "";
    } else {
      for (int i = 0, n = 300 + pick(700); i < n; ++i) line += static_cast<char>('a' + pick(26));
    }
    line += '\n';
    if (out.size() + line.size() > total) break;
    out += line;
  }
  out += std::string(total - out.size() - 1, 'z') + '\n';
  std::ofstream(file, std::ios::binary) << out;
}

// The bytes `seq 1 n` prints.
std::size_t seq_bytes(long n) {
  std::size_t bytes = 0;
  for (long i = 1; i <= n; ++i) bytes += std::to_string(i).size() + 1;
  return bytes;
}

// Run on the server. timed.sh RESULTS CMD...: CMD, then the terminal's answer to ESC [ c, which
// comes once the terminal has parsed all of CMD's output; appends the milliseconds to RESULTS.
// flood.sh RESULTS STARTED: a flood until Ctrl+C (which the script itself outlives), then the same
// answer; appends when the flood started to STARTED and when the answer came to RESULTS (ns).
constexpr const char* kAnswer = R"(answer() {
  local saved
  saved=$(stty -g)
  stty -icanon -echo min 1
  printf '\033[c'
  IFS= read -rs -d c _
  stty "$saved"
}
)";

void write_scripts(const fs::path& root) {
  std::ofstream(root / "timed.sh") << kAnswer
                                   << "res=$1; shift\n"
                                      "t0=$(date +%s%N)\n"
                                      "\"$@\"\n"
                                      "answer\n"
                                      "echo $((($(date +%s%N) - t0) / 1000000)) >> \"$res\"\n";
  std::ofstream(root / "flood.sh") << kAnswer
                                   << "trap : INT\n"
                                      "date +%s%N >> \"$2\"\n"
                                      "seq 1 1000000000\n"
                                      "answer\n"
                                      "date +%s%N >> \"$1\"\n";
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Waits (the main loop pumped) until `file` has more than `had` lines; its last one, or "" after
// `limit`.
std::string next_line(const fs::path& file, std::size_t had, std::chrono::seconds limit = std::chrono::seconds(600)) {
  std::vector<std::string> lines;
  pump_until(
      [&] {
        lines = lines_of(file);
        return lines.size() > had;
      },
      limit);
  return lines.size() > had ? lines.back() : "";
}

long long wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The VTE terminal beside the window: xfce4-terminal running `remote` through `ssh -tt`.
struct Vte {
  const sc_test::SshdFixture& sshd;
  fs::path root;

  static bool available() { return fs::exists("/usr/bin/xfce4-terminal"); }

  pid_t start(const std::string& remote) const {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_CONFIG_HOME", (root / "vte-config").c_str(), 1);
      std::string key = (sshd.dir / "user_key").string(), port = std::to_string(sshd.pubkey_port);
      execl("/usr/bin/xfce4-terminal", "xfce4-terminal", "--disable-server", "--geometry=160x48+0+0", "-x",
            "/usr/bin/ssh", "-tt", "-q", "-i", key.c_str(), "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-p", port.c_str(), "root@127.0.0.1", remote.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  // The top-level window of process `pid`, waited for up to 30 s; 0 when none showed.
  static Window window_of(Display* dpy, pid_t pid) {
    Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    Window found = 0;
    pump_until(
        [&] {
          Window root_w = 0, parent = 0, *children = nullptr;
          unsigned int n = 0;
          if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_w, &parent, &children, &n) == 0) return false;
          for (unsigned int i = 0; i < n && found == 0; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                   &data) == Success &&
                data != nullptr) {
              XWindowAttributes a;
              if (items == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid) &&
                  XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable) {
                found = children[i];
              }
              XFree(data);
            }
          }
          if (children != nullptr) XFree(children);
          return found != 0;
        },
        std::chrono::seconds(30));
    return found;
  }

  // Ctrl+C through the X server to window `w`, as a keyboard gives it.
  static void ctrl_c(Display* dpy, Window w) {
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L), c = XKeysymToKeycode(dpy, XK_c);
    XTestFakeKeyEvent(dpy, ctrl, True, 0);
    XTestFakeKeyEvent(dpy, c, True, 0);
    XTestFakeKeyEvent(dpy, c, False, 0);
    XTestFakeKeyEvent(dpy, ctrl, False, 0);
    XFlush(dpy);
  }
};

// The window beside the VTE terminal, alternating; false when a run failed.
bool compare_with_vte(const sc_test::SshdFixture& sshd, const fs::path& root) {
  if (!Vte::available()) {
    std::printf("VTE terminal comparison skipped: xfce4-terminal is not installed (make bench installs it)\n");
    return true;
  }
  const std::size_t mixed_total = 64u << 20;
  const long seq_count = 3000000;
  const fs::path mixed = root / "mixed.txt", results = root / "results.txt", started = root / "started.txt";
  write_mixed(mixed, mixed_total);
  write_scripts(root);
  const std::string timed = "bash " + (root / "timed.sh").string() + " " + results.string() + " ";
  const std::string flood = "bash " + (root / "flood.sh").string() + " " + results.string() + " " + started.string();
  const std::string cat = "cat " + mixed.string(), seq = "seq 1 " + std::to_string(seq_count);
  Vte vte{sshd, root};
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());

  // Seconds for a command run in the window's terminal or in a fresh VTE terminal; < 0 on failure.
  // The writes of 4 KiB or more the window's terminal took for each command (the echo of the
  // command line aside): it draws once per write.
  // The writes the window's terminal takes from `tap_writes` to `tapped_writes`: when each came
  // (ms of the wall clock) and its bytes.
  auto tap_writes = [&] {
    page(R"(window.__benchTapped = [];
      window.__benchUntap = window.__scTest?.tapWrites((d) => window.__benchTapped.push([Date.now(), d.length]));
      return true;)");
  };
  auto tapped_writes = [&] {
    std::vector<std::pair<long long, double>> out;
    for (const auto& w : page("window.__benchUntap?.(); return window.__benchTapped ?? [];"))
      out.emplace_back(w[0].get<long long>(), w[1].get<double>());
    return out;
  };
  std::map<std::string, std::vector<double>> writes;
  auto window_timed = [&](const std::string& command) {
    std::size_t had = lines_of(results).size();
    tap_writes();
    type_text("clear; " + timed + command + "\n");
    std::string ms = next_line(results, had);
    auto tapped = tapped_writes();
    writes[command].push_back(static_cast<double>(
        std::count_if(tapped.begin(), tapped.end(), [](const auto& w) { return w.second >= 4096; })));
    return ms.empty() ? -1.0 : std::stod(ms) / 1000;
  };
  auto vte_timed = [&](const std::string& command) {
    std::size_t had = lines_of(results).size();
    pid_t pid = vte.start(timed + command);
    std::string ms = next_line(results, had);
    Vte::stop(pid);
    return ms.empty() ? -1.0 : std::stod(ms) / 1000;
  };
  // Ctrl+C two seconds into the flood, to the terminal's answer after it; seconds.
  long long key_ms = 0;
  auto interrupt = [&](auto&& start, auto&& press) {
    std::size_t had = lines_of(results).size(), begun = lines_of(started).size();
    pid_t pid = start();
    double took = -1;
    if (!next_line(started, begun, std::chrono::seconds(60)).empty()) {
      pump_for(2000);
      long long t0 = wall_ns();
      key_ms = t0 / 1000000;
      if (press(pid)) {
        std::string at = next_line(results, had, std::chrono::seconds(120));
        if (!at.empty()) took = static_cast<double>(std::stoll(at) - t0) / 1e9;
      }
    }
    Vte::stop(pid);
    return took;
  };
  // What the window's terminal was written after the key: the output it still had to parse before
  // the answer (bytes, writes).
  std::vector<double> after_bytes, after_writes;
  auto window_interrupt = [&] {
    double took = interrupt(
        [&] {
          type_text("clear; " + flood + "\n");
          tap_writes();
          return pid_t{0};
        },
        [&](pid_t) {
          send_key(GDK_KEY_c, GDK_CONTROL_MASK);
          return true;
        });
    double bytes = 0, count = 0;
    for (const auto& [at, size] : tapped_writes()) {
      if (at >= key_ms) bytes += size, ++count;
    }
    after_bytes.push_back(bytes);
    after_writes.push_back(count);
    return took;
  };
  auto vte_interrupt = [&] {
    return interrupt([&] { return vte.start(flood); },
                     [&](pid_t pid) {
                       Window w = Vte::window_of(dpy, pid);
                       if (w == 0) return false;
                       Vte::ctrl_c(dpy, w);
                       return true;
                     });
  };

  const int rounds = getenv("SC_BENCH_ROUNDS") ? std::max(1, std::atoi(getenv("SC_BENCH_ROUNDS"))) : 3;
  std::vector<double> cat_w, cat_v, seq_w, seq_v, int_w, int_v;
  for (int round = 0; round < rounds; ++round) {
    cat_w.push_back(window_timed(cat));
    cat_v.push_back(vte_timed(cat));
    seq_w.push_back(window_timed(seq));
    seq_v.push_back(vte_timed(seq));
    int_w.push_back(window_interrupt());
    int_v.push_back(vte_interrupt());
    gtk_window_present(GTK_WINDOW(g_window));
    gtk_widget_grab_focus(GTK_WIDGET(g_view));
  }
  for (const auto* v : {&cat_w, &cat_v, &seq_w, &seq_v, &int_w, &int_v}) {
    if (std::any_of(v->begin(), v->end(), [](double s) { return s <= 0; })) {
      std::fprintf(stderr, "bench_terminal_window: a run beside the VTE terminal failed\n");
      return false;
    }
  }
  const double seq_total = static_cast<double>(seq_bytes(seq_count));
  auto rate = [](double bytes, const std::vector<double>& s) { return bytes / 1e6 / median(s); };
  std::printf(
      "beside a VTE terminal (xfce4-terminal, ssh -tt), alternating, timed at the server to the answer to "
      "ESC [ c, medians of %d:\n",
      rounds);
  std::printf("  cat of 64 MiB mixed text: window %.1f MB/s, VTE %.1f MB/s, window/VTE %.2f\n",
              rate(mixed_total, cat_w), rate(mixed_total, cat_v), median(cat_v) / median(cat_w));
  std::printf("  seq 1 %ld: window %.1f MB/s, VTE %.1f MB/s, window/VTE %.2f\n", seq_count, rate(seq_total, seq_w),
              rate(seq_total, seq_v), median(seq_v) / median(seq_w));
  std::printf("  Ctrl+C 2 s into a flood, key to the answer after it: window %.2f s, VTE %.2f s, window/VTE %.2f\n",
              median(int_w), median(int_v), median(int_w) / median(int_v));
  std::printf("  the window's terminal after the Ctrl+C, median: %.0f KiB in %.0f writes\n", median(after_bytes) / 1024,
              median(after_writes));
  if (writes.size() == 2) {
    std::printf("  the window's terminal writes, median: cat %.0f (%.0f KiB each), seq %.0f (%.0f KiB each)\n",
                median(writes[cat]), mixed_total / 1024.0 / median(writes[cat]), median(writes[seq]),
                seq_total / 1024.0 / median(writes[seq]));
  }
  std::printf("  %s\n", bench::load_average().c_str());
  return true;
}

// The whole run, in a folder of its own for the desktop's data and state.
int run() {
  if (auto why = sc_test::SshdFixture::skip_reason(); !why.empty()) {
    std::printf("bench_terminal_window skipped: %s\n", why.c_str());
    return 0;
  }
  setenv("SC_SOURCE_DIR", SC_SOURCE_DIR, 0);
  sc_test::TempDir root("sc-bench-term");
  if (!bench::start_desktop(root, "bench_terminal_window")) return 1;

  // 64 MiB of printable lines unless SC_BENCH_MIB says otherwise.
  const std::size_t total = (getenv("SC_BENCH_MIB") ? std::strtoul(getenv("SC_BENCH_MIB"), nullptr, 10) : 64u) << 20;
  fs::path file = root / "lines.txt";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 99; ++i) line += static_cast<char>('!' + (i % 94));
    line += '\n';
    std::size_t written = 0;
    while (written + line.size() <= total) {
      out << line;
      written += line.size();
    }
    out << std::string(total - written - 1, 'z') << '\n';
  }

  int rc = 0;
  {
    sc_test::SshdFixture sshd;
    bench::WindowApp app(root);
    g_view = app.shell.view();
    g_window = app.shell.window();

    // SC_BENCH_VTE_ONLY: only the runs beside the VTE terminal.
    const bool vte_only = getenv("SC_BENCH_VTE_ONLY") != nullptr;
    const int first_runs = vte_only ? 0 : 5, keys_typed = vte_only ? 0 : 200;
    if (!connect_session(sshd)) {
      rc = 1;
    } else {
      // Keystroke to echo: one key at a time, each awaited in the buffer.
      std::vector<double> keys;
      int base = count_in_terminal("q");
      for (int i = 1; i <= keys_typed && rc == 0; ++i) {
        auto t0 = Clock::now();
        send_key(GDK_KEY_q, 0);
        if (wait_for_count("q", base + i, 0)["ok"] != true) rc = 1;
        keys.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      send_key(GDK_KEY_c, GDK_CONTROL_MASK);

      std::vector<double> into_xterm;
      const int poll_ms = getenv("SC_BENCH_POLL") ? std::atoi(getenv("SC_BENCH_POLL")) : 5;
      for (int run = 1; run <= first_runs && rc == 0; ++run) {
        std::string marker = "MARK" + std::to_string(run) + "-";
        type_text("clear; cat " + file.string() + "; echo " + marker + "$((40+2))\n");
        auto t0 = Clock::now();
        if (wait_for_count(marker + "42", 1, poll_ms, 4)["ok"] != true) rc = 1;
        into_xterm.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }

      // Ctrl+C two seconds into a flood, to the marker the shell prints after the prompt is back.
      std::vector<double> interrupts;
      for (int run = 1; run <= first_runs && rc == 0; ++run) {
        std::string marker = "INT" + std::to_string(run) + "-";
        type_text("clear; seq 1 1000000000\n");
        pump_for(2000);
        send_key(GDK_KEY_c, GDK_CONTROL_MASK);
        auto t0 = Clock::now();
        type_text("echo " + marker + "$((40+2))\n");
        if (wait_for_count(marker + "42", 1, poll_ms, 4)["ok"] != true) rc = 1;
        interrupts.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }
      std::vector<double> openssh_interrupts;
      for (int run = 1; run <= first_runs && rc == 0; ++run) {
        double took = openssh_interrupt(sshd, run);
        if (took < 0) rc = 1;
        openssh_interrupts.push_back(took);
      }

      std::vector<double> openssh;
      // A clean environment: no shell start-up files, no agent.
      std::string ssh = "env -i PATH=/usr/bin:/bin /usr/bin/ssh -q -i '" + (sshd.dir / "user_key").string() +
                        "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -p " +
                        std::to_string(sshd.pubkey_port) + " root@127.0.0.1 cat '" + file.string() + "' >/dev/null";
      for (int run = 0; run < first_runs && rc == 0; ++run) {
        auto t0 = Clock::now();
        if (std::system(ssh.c_str()) != 0) rc = 1;
        openssh.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }

      if (rc == 0 && getenv("SC_BENCH_SKIP_VTE") == nullptr && !compare_with_vte(sshd, root)) rc = 1;

      if (rc != 0) {
        std::fprintf(stderr, "bench_terminal_window failed\n");
      } else if (first_runs > 0) {
        std::sort(keys.begin(), keys.end());
        Json renderer = page(
            R"(return document.querySelector(".terminal-tab:not([hidden]) .xterm-screen canvas") ? "webgl" : "dom";)");
        std::printf("terminal renderer: %s\n", renderer.get<std::string>().c_str());
        std::printf("cat of %zu MiB into xterm.js (Enter to the marker in the buffer), median of 5: %.1f MB/s\n",
                    total >> 20, total / 1e6 / median(into_xterm));
        std::printf("OpenSSH ssh host cat file > /dev/null, median of 5: %.1f MB/s\n", total / 1e6 / median(openssh));
        std::printf("keystroke to echo in the buffer over %zu keys: median %.2f ms, p99 %.2f ms\n", keys.size(),
                    keys[keys.size() / 2], keys[keys.size() * 99 / 100]);
        std::printf("Ctrl+C 2 s into seq, to the next prompt's marker in the buffer, median of 5: %.2f s\n",
                    median(interrupts));
        std::printf("OpenSSH ssh -tt in a pty, Ctrl+C 2 s into seq, to the marker read, median of 5: %.2f s\n",
                    median(openssh_interrupts));
        std::printf("%s\n", bench::load_average().c_str());
      }
    }
  }
  return rc;
}

}  // namespace

int main(int, char** argv) { return bench::window_bench_main(argv, run); }
