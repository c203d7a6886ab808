// A session's terminal against the sshd fixture, beside OpenSSH's client in the same run:
// - shell output: `head -c 200000000 /dev/zero` on the shell, bytes counted at the session's
//   channel, direct and through one and two jump hosts, against `ssh host 'head -c ...' >/dev/null`
//   (and `ssh -J`), whose time includes its connect (printed apart), and against the same command
//   through a pty on the server (`ssh -tt`), as the shell runs behind one;
// - keystroke echo: one byte through ssh_write until its echo reaches the channel, 1,000 times,
//   against `ssh -tt` in a pty of the bench's own;
// - load: three jump hosts, `seq` of about 47 MB on the shell while a key is written every 20 ms:
//   every line arrives in order and every key's echo arrives (slowest echo printed).
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "../dispatch_util.hpp"
#include "session_bench.hpp"
#include "support/recording_channel.hpp"

using namespace spindlecrest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kZeros = 200'000'000;
constexpr int kKeys = 1000;
constexpr long kSeqLast = 6'000'000;
constexpr char kKey = 'k';

// Checks a stream of `seq 1 N` lines (keys echoed into it are left out) as it arrives.
class SeqCheck {
 public:
  void feed(std::span<const std::uint8_t> bytes) {
    for (auto b : bytes) {
      if (b == kKey || b == '\r') continue;
      if (b != '\n') {
        line_.push_back(static_cast<char>(b));
        continue;
      }
      if (!started_) {
        // The shell may end its prompt's modes on the same line.
        started_ = line_ == "1" || (line_.ends_with("1") && line_.find('\x1b') != std::string::npos);
        next_ = 2;
      } else if (!ended_) {
        if (line_ == std::to_string(next_)) {
          ++next_;
        } else if (line_ == "DONE" && next_ == kSeqLast + 1) {
          ended_ = true;
        } else if (faults_++ == 0) {
          first_fault_ = "expected " + std::to_string(next_) + ", got \"" + line_.substr(0, 40) + "\"";
        }
      }
      line_.clear();
    }
  }
  bool ended() const { return ended_; }
  long lines() const { return started_ ? next_ - 1 : 0; }
  int faults() const { return faults_; }
  const std::string& first_fault() const { return first_fault_; }

 private:
  std::string line_;
  bool started_ = false;
  bool ended_ = false;
  long next_ = 0;
  int faults_ = 0;
  std::string first_fault_;
};

// A session channel that keeps only what the bench measures: events, and counts of the output.
class BenchChannel : public Channel {
 public:
  void send(const Json& message) override {
    std::lock_guard lock(mutex_);
    events_.push_back(message);
    cv_.notify_all();
  }
  void send_bytes(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    total_ += bytes.size();
    // Counted without a per-byte branch: this runs on the session's owner thread.
    zeros_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), std::uint8_t{0}));
    const auto* at = bytes.data();
    const auto* end = at + bytes.size();
    while ((at = static_cast<const std::uint8_t*>(std::memchr(at, kKey, static_cast<std::size_t>(end - at)))) !=
           nullptr) {
      key_times_.push_back(Clock::now());
      ++at;
    }
    if (checking_) seq_.feed(bytes);
    last_ = Clock::now();
    // The waiter is woken only once what it waits for holds: a wake-up per call would cost the
    // owner thread a futex call for every batch it hands on.
    if (wake_when_ && wake_when_()) cv_.notify_all();
  }
  std::size_t queued_bytes() const override { return 0; }

  // The next event (hostKey questions answered by `on_host_key`) until one of `type`.
  Json next(const std::string& type, const std::function<void()>& on_host_key) {
    std::unique_lock lock(mutex_);
    auto until = Clock::now() + std::chrono::seconds(60);
    while (true) {
      if (!cv_.wait_until(lock, until, [&] { return !events_.empty(); })) return nullptr;
      Json e = events_.front();
      events_.pop_front();
      if (e["type"] == type) return e;
      if (e["type"] == "closed") return nullptr;
      if (e["type"] == "hostKey") {
        lock.unlock();
        on_host_key();
        lock.lock();
      }
    }
  }
  // Waits until the output has been quiet for `quiet` (the prompt has come).
  void settle(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    for (int i = 0; i < 200; ++i) {
      if (total_ > 0 && Clock::now() - last_ > quiet) return;
      lock.unlock();
      std::this_thread::sleep_for(quiet / 4);
      lock.lock();
    }
  }
  template <class F>
  bool wait(F done, std::chrono::seconds limit = std::chrono::seconds(300)) {
    std::unique_lock lock(mutex_);
    wake_when_ = done;
    bool ok = cv_.wait_for(lock, limit, [&] { return done(); });
    wake_when_ = nullptr;
    return ok;
  }
  // For wait()'s predicates, which run under the lock.
  std::size_t zeros() const { return zeros_; }
  std::size_t keys() const { return key_times_.size(); }
  std::vector<Clock::time_point> key_times() const {
    std::lock_guard lock(mutex_);
    return key_times_;
  }
  void check_seq() {
    std::lock_guard lock(mutex_);
    checking_ = true;
  }
  const SeqCheck& seq() const { return seq_; }
  std::mutex& mutex() { return mutex_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Json> events_;
  std::size_t total_ = 0;
  std::size_t zeros_ = 0;
  std::vector<Clock::time_point> key_times_;
  Clock::time_point last_ = Clock::now();
  bool checking_ = false;
  SeqCheck seq_;
  std::function<bool()> wake_when_;
};

using BenchShell = sc_test::ChannelShellOf<BenchChannel>;

struct Open {
  std::string id;
  std::shared_ptr<BenchChannel> channel;
};

class Bench {
 public:
  Bench(Dispatcher& d, BenchShell& shell) : d_(d), shell_(shell) {}

  Open open(const std::string& connection) {
    std::string name = "ch" + std::to_string(++n_);
    auto ch = shell_.recording(name);
    auto answer = bench::call_text(
        d_, "ssh_open", {{"connectionId", connection}, {"size", {{"cols", 120}, {"rows", 40}}}, {"channel", name}});
    if (answer.starts_with("!")) throw std::runtime_error("ssh_open: " + answer);
    std::string id = Json::parse(answer).get<std::string>();
    if (ch->next("connected", [&] {
            bench::call_text(d_, "ssh_reply", {{"sessionId", id}, {"value", "yes"}});
          }).is_null()) {
      throw std::runtime_error("no connected event");
    }
    ch->settle(std::chrono::milliseconds(300));
    return {id, ch};
  }
  void write(const Open& s, const std::string& data) {
    bench::call_text(d_, "ssh_write", {{"sessionId", s.id}, {"data", data}});
  }
  void close(const Open& s) {
    bench::call_text(d_, "ssh_close", {{"sessionId", s.id}});
    s.channel->next("closed", [] {});
  }

  // Seconds from the command's write to the last of the zeros counted at the channel.
  double zeros(const std::string& connection) {
    auto s = open(connection);
    auto started = Clock::now();
    write(s, "stty -echo; head -c " + std::to_string(kZeros) + " /dev/zero\n");
    bool ok = s.channel->wait([&] { return s.channel->zeros() >= kZeros; });
    double took = bench::seconds_since(started);
    close(s);
    return ok ? took : -1;
  }

  // Milliseconds from each key's write to its echo at the channel.
  std::vector<double> echoes(const std::string& connection) {
    auto s = open(connection);
    std::vector<double> out;
    std::size_t base = s.channel->key_times().size();
    for (std::size_t i = 1; i <= kKeys; ++i) {
      auto t0 = Clock::now();
      write(s, std::string(1, kKey));
      if (!s.channel->wait([&] { return s.channel->keys() >= base + i; }, std::chrono::seconds(10))) break;
      out.push_back(std::chrono::duration<double, std::milli>(s.channel->key_times()[base + i - 1] - t0).count());
      // The line is emptied every 50 keys, so it never wraps.
      if (i % 50 == 0) {
        write(s, "\x15");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    write(s, "\x15");
    close(s);
    return out;
  }

  // `seq` through the chain while keys are written every 20 ms; prints what arrived.
  void load(const std::string& connection) {
    auto s = open(connection);
    s.channel->check_seq();
    std::size_t base = s.channel->key_times().size();
    auto started = Clock::now();
    write(s, "seq 1 " + std::to_string(kSeqLast) + "; echo DONE\n");
    std::vector<Clock::time_point> sent;
    std::size_t echoed_before = 0;
    auto ended = [&] {
      std::lock_guard lock(s.channel->mutex());
      return s.channel->seq().ended();
    };
    while (!ended() && bench::seconds_since(started) < 300) {
      sent.push_back(Clock::now());
      write(s, std::string(1, kKey));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double took = bench::seconds_since(started);
    // Keys written before the end were echoed by the terminal as they came.
    s.channel->wait([&] { return s.channel->keys() >= base + sent.size(); }, std::chrono::seconds(10));
    double slowest = 0;
    std::vector<double> latencies;
    auto echoed = s.channel->key_times();
    for (std::size_t i = 0; i < sent.size() && base + i < echoed.size(); ++i) {
      latencies.push_back(std::chrono::duration<double, std::milli>(echoed[base + i] - sent[i]).count());
      slowest = std::max(slowest, latencies.back());
      ++echoed_before;
    }
    {
      std::lock_guard lock(s.channel->mutex());
      const auto& seq = s.channel->seq();
      std::printf(
          "three jump hosts, seq 1 %ld (%.1f MB) with a key every 20 ms: %s, %ld lines in order, %d out of "
          "order%s%s, %.2f s; %zu of %zu keys echoed, echo median %.1f ms, slowest %.1f ms (aim: under "
          "1000 ms)\n",
          kSeqLast, 47.0, seq.ended() ? "ended" : "DID NOT END", seq.lines(), seq.faults(),
          seq.faults() ? ", first: " : "", seq.first_fault().c_str(), took, echoed_before, sent.size(),
          latencies.empty() ? 0.0 : bench::median(latencies), slowest);
    }
    close(s);
  }

 private:
  Dispatcher& d_;
  BenchShell& shell_;
  int n_ = 0;
};

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

// OpenSSH's client with a config of its own (jump hosts read it too).
std::string ssh_command(const std::filesystem::path& config, const std::vector<std::uint16_t>& jumps,
                        std::uint16_t port) {
  std::string cmd = "env -i PATH=/usr/bin:/bin TERM=xterm-256color /usr/bin/ssh -F " + shell_quote(config.string());
  if (!jumps.empty()) {
    cmd += " -J ";
    for (std::size_t i = 0; i < jumps.size(); ++i)
      cmd += (i ? ",root@127.0.0.1:" : "root@127.0.0.1:") + std::to_string(jumps[i]);
  }
  return cmd + " -p " + std::to_string(port) + " root@127.0.0.1";
}

double timed(const std::string& cmd) {
  auto started = Clock::now();
  return sc_test::run_command(cmd) == 0 ? bench::seconds_since(started) : -1;
}

// `ssh -tt` in a pty: milliseconds from each key written to the pty until its echo is read back.
std::vector<double> openssh_echoes(const std::string& ssh) {
  std::vector<double> out;
  int master = -1;
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 40;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return out;
  if (pid == 0) {
    std::string cmd = "exec " + ssh + " -tt";
    setenv("TERM", "xterm-256color", 1);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    _exit(127);
  }
  char buf[65536];
  auto read_for = [&](int ms) {
    std::string got;
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  // The prompt: output, then quiet.
  std::string start;
  for (int i = 0; i < 100 && (start.empty() || !read_for(300).empty()); ++i) start += read_for(100);
  // Counted like the session's: the i-th key's echo is the i-th key seen.
  std::size_t echoed = 0;
  for (std::size_t i = 1; i <= kKeys; ++i) {
    auto t0 = Clock::now();
    if (::write(master, &kKey, 1) != 1) break;
    pollfd p{master, POLLIN, 0};
    while (echoed<i&& ::poll(&p, 1, 10000)> 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      echoed += static_cast<std::size_t>(std::count(buf, buf + n, kKey));
    }
    if (echoed < i) break;
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (i % 50 == 0) {
      [[maybe_unused]] auto w = ::write(master, "\x15", 1);
      for (const char c : read_for(20)) echoed += c == kKey ? 1 : 0;
    }
  }
  const char bye[] =
      "\x15"
      "exit\n";
  [[maybe_unused]] auto w = ::write(master, bye, sizeof bye - 1);
  read_for(500);
  ::close(master);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return out;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  if (auto why = sc_test::SshdFixture::skip_reason(); !why.empty()) {
    std::printf("terminal: skipped (%s)\n", why.c_str());
    return 0;
  }
  bench::SessionBench<BenchShell> session_bench("terminal");
  auto& sshd = session_bench.sshd;
  const auto& dir = session_bench.dir;
  // Each hop alternates between the fixture's two ports, so no hop dials the one before it.
  auto chain = [&](const std::string& name, const std::vector<std::uint16_t>& ports) {
    std::optional<std::string> jump;
    for (std::size_t i = 0; i < ports.size(); ++i)
      jump = session_bench.connection(name + "-" + std::to_string(i), ports[i], jump);
    return *jump;
  };
  const std::uint16_t a = sshd.port, b = sshd.pubkey_port;
  const std::string direct = chain("direct", {a});
  const std::string one = chain("one", {b, a});
  const std::string two = chain("two", {b, a, b});
  const std::string three = chain("three", {a, b, a, b});

  auto config = dir / "ssh_config";
  {
    std::ofstream out(config);
    out << "Host *\n  IdentityFile " << (sshd.dir / "user_key").string()
        << "\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  BatchMode yes\n"
           "  LogLevel QUIET\n";
  }
  const std::string zeros_cmd = " 'head -c " + std::to_string(kZeros) + " /dev/zero' >/dev/null";
  // The same command through a pty on the server, as the session's shell has one.
  const std::string pty_zeros_cmd =
      " -tt 'stty -echo; head -c " + std::to_string(kZeros) + " /dev/zero' </dev/null >/dev/null";

  Bench bench(session_bench.dispatcher, session_bench.shell);
  try {
    struct Case {
      const char* label;
      std::string connection;
      std::vector<std::uint16_t> jumps;
      std::uint16_t port;
    };
    for (const auto& c :
         {Case{"direct", direct, {}, a}, Case{"one jump host", one, {b}, a}, Case{"two jump hosts", two, {b, a}, b}}) {
      std::vector<double> ours, openssh, pty, connect;
      for (int round = 0; round < 3; ++round) {
        ours.push_back(bench.zeros(c.connection));
        openssh.push_back(timed(ssh_command(config, c.jumps, c.port) + zeros_cmd));
        pty.push_back(timed(ssh_command(config, c.jumps, c.port) + pty_zeros_cmd));
        connect.push_back(timed(ssh_command(config, c.jumps, c.port) + " true"));
      }
      double o = bench::median(ours), s = bench::median(openssh), p = bench::median(pty), t = bench::median(connect);
      std::printf(
          "shell output, %s: %.0f MB in %.2f s (%.1f MB/s) at the session's channel, median of 3; "
          "OpenSSH %.2f s of which %.2f s connecting, %.2f s without (%.1f MB/s); %.2fx OpenSSH's rate "
          "without its connect (aim: at least 0.8x); OpenSSH through a pty (ssh -tt, stty -echo as ours) %.2f s, "
          "%.2f s without connecting (%.1f MB/s): %.2fx its rate\n",
          c.label, kZeros / 1e6, o, kZeros / 1e6 / o, s, t, s - t, kZeros / 1e6 / (s - t), (s - t) / o, p, p - t,
          kZeros / 1e6 / (p - t), (p - t) / o);
      std::printf("  %s\n", bench::load_average().c_str());
    }

    auto ours = bench.echoes(direct);
    auto openssh = openssh_echoes(ssh_command(config, {}, a));
    std::printf(
        "keystroke echo over %zu keys (ssh_write to the channel): median %.2f ms, p99 %.2f ms; OpenSSH ssh -tt "
        "over %zu keys: median %.2f ms, p99 %.2f ms; median %.2fx OpenSSH's (aim: at most 1.5x, p99 under "
        "10 ms)\n  %s\n",
        ours.size(), pct(ours, 0.5), pct(ours, 0.99), openssh.size(), pct(openssh, 0.5), pct(openssh, 0.99),
        pct(ours, 0.5) / pct(openssh, 0.5), bench::load_average().c_str());

    bench.load(three);
    std::printf("  %s\n", bench::load_average().c_str());
  } catch (const std::exception& e) {
    std::printf("terminal: failed: %s\n", e.what());
  }
  std::fflush(stdout);
  return 0;
}
