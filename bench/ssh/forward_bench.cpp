// A local forward of a session to a throwaway sshd, beside `ssh -N -L` to the same server in the
// same run, the two taking turns: 1 GiB into a sink (median of 3), 4,000 connect / one-byte echo /
// close cycles by 8 clients (median of 5), and the resident memory that 1,000 idle connections
// through one forward add.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>

#include "../db/bench_util.hpp"
#include "fixtures/sshd/sshd_fixture.hpp"
#include "ssh/client.hpp"
#include "ssh/forward/forward_list.hpp"
#include "ssh/session.hpp"
#include "ssh_forward/servers.hpp"

using namespace spindlecrest;

namespace {

// Puts the same loads through a session's local forwards and through ssh's, with both ends of
// every load in this process. main connects one session to the sshd fixture, starts a sink and an
// echo forward on it, then spawns one ssh that carries the same pair. The load functions know a
// forward only by its port number, so both sides run identical client code. Bulk runs learn from
// the sink's shared byte counter when the data has come out at the far end. At the end the
// forwards stop first, then the client disconnects, then the runtime stops.
constexpr std::size_t kBulk = std::size_t{1} << 30;
constexpr int kBulkRounds = 3;
constexpr int kCycles = 4000;
constexpr int kCycleRounds = 5;
constexpr int kCycleClients = 8;
constexpr int kIdle = 1000;

// Stands in for the page's end of the session: everything sent is dropped, and the queue always
// reads as empty.
class NullChannel : public Channel {
 public:
  void send(const Json&) override {}
  void send_bytes(std::span<const std::uint8_t>) override {}
  std::size_t queued_bytes() const override { return 0; }
};

// The socket is non-blocking because the accept loop in run() ends only when accept4 fails with
// nothing left to take.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  port = sc_test::bind_loopback(fd);
  ::listen(fd, 1024);
  return fd;
}

// One thread serving a sink (counts what it reads) and an echo port with epoll.
class Servers {
 public:
  Servers() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    sink_fd_ = listen_loopback(sink_port);
    echo_fd_ = listen_loopback(echo_port);
    add(sink_fd_);
    add(echo_fd_);
    // Started last, once both listeners are registered and every member is initialised, since
    // run() uses them at once.
    thread_ = std::thread([this] { run(); });
  }
  ~Servers() {
    // The loop sees the flag within one 50 ms wait. The join must come before the closes, because
    // until then the serving thread still uses conns_ and the descriptors.
    stop_ = true;
    thread_.join();
    for (auto& [fd, echo] : conns_) ::close(fd);
    ::close(sink_fd_);
    ::close(echo_fd_);
    ::close(ep_);
  }
  std::uint16_t sink_port = 0;
  std::uint16_t echo_port = 0;
  // Atomic because the serving thread adds to it while bulk_mib_per_s resets and polls it from the
  // main thread.
  std::atomic<std::size_t> sunk{0};

 private:
  void add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void run() {
    std::vector<char> buf(1 << 20);
    epoll_event events[256];
    while (!stop_) {
      // The timeout is what lets the loop notice stop_ when no traffic arrives. A failed wait
      // returns -1, and the loop below then does nothing.
      int n = ::epoll_wait(ep_, events, 256, 50);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == sink_fd_ || fd == echo_fd_) {
          // Takes the whole burst of waiting connections in one go. Epoll is level-triggered here,
          // so a connection left behind by an early break is reported again.
          while (true) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            // The listener a connection came in on decides its role for life: true echoes, false
            // only counts.
            conns_[c] = fd == echo_fd_;
            add(c);
          }
          continue;
        }
        // One read of at most 1 MiB per event; whatever is left makes the descriptor ready again,
        // so a bulk stream cannot hold up the other connections.
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r > 0) {
          if (conns_[fd]) {
            // The clients here have one byte outstanding per connection, so a partial send does
            // not arise. MSG_NOSIGNAL keeps a peer that has already closed from killing the
            // process with SIGPIPE.
            [[maybe_unused]] auto w = ::send(fd, buf.data(), static_cast<std::size_t>(r), MSG_NOSIGNAL);
          } else {
            sunk += static_cast<std::size_t>(r);
          }
          continue;
        }
        // A wake-up with nothing to read leaves the connection open; an orderly close (0) or
        // another error falls through to the clean-up.
        if (r < 0 && errno == EAGAIN) continue;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        // The entry must go with the descriptor: the kernel reuses numbers, and the destructor
        // closes whatever is still listed.
        conns_.erase(fd);
      }
    }
  }
  int ep_ = -1;
  int sink_fd_ = -1;
  int echo_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Open connections by descriptor, true for echo. Only the serving thread touches it until the
  // destructor has joined that thread.
  std::map<int, bool> conns_;
};

double bulk_mib_per_s(Servers& servers, std::uint16_t port) {
  static const std::vector<char> chunk(1 << 20, 'x');
  // Reset before connecting, so bytes of the previous round do not count towards this one.
  servers.sunk = 0;
  int fd = sc_test::tcp_connect("127.0.0.1", port);
  auto started = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < kBulk; sent += chunk.size()) sc_test::send_all(fd, chunk.data(), chunk.size());
  // The last send returns while data is still in socket buffers and in the tunnel, so the clock
  // runs on until the sink has counted the full amount. The wait gives up after 60,000 sleeps of 1
  // ms.
  for (int i = 0; i < 60000 && servers.sunk < kBulk; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double s = bench::seconds_since(started);
  ::close(fd);
  // 1 GiB is 1024 MiB, so a run of 2 s gives 512 MiB/s.
  return static_cast<double>(kBulk) / (1 << 20) / s;
}

double cycles_per_s(std::uint16_t port) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < kCycleClients; ++t) {
    clients.emplace_back([&] {
      // The shared counter hands each number from 0 to 3999 to exactly one client, so a faster
      // client does more cycles. Each of the 8 clients overshoots once at the end, leaving the
      // counter at 4008.
      while (next++ < kCycles) {
        int fd = sc_test::tcp_connect("127.0.0.1", port);
        // The tests run in order and stop at the first failure, so nothing is sent on a failed
        // connect. Waiting for the echo proves the connection reached the server behind the
        // forward.
        if (fd < 0 || !sc_test::send_all(fd, "x", 1) || sc_test::recv_n(fd, 1) != "x") failed++;
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  double s = bench::seconds_since(started);
  if (failed > 0) std::printf("  (%d cycles failed)\n", failed.load());
  return kCycles / s;
}

// Resident memory of a process in KiB, with pid 0 meaning this one; 0 when the status text has no
// VmRSS line. From "VmRSS:   51200 kB" the six characters of the label are skipped, and stol
// passes over the blanks and stops at the unit, giving 51200.
long rss_kib(pid_t pid) {
  auto text = sc_test::read_text("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  auto at = text.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(text.substr(at + 6));
}

// Opens kIdle echoed connections through the port; the RSS growth of `pid` in MiB.
double idle_growth_mib(std::uint16_t port, pid_t pid) {
  long before = rss_kib(pid);
  std::vector<int> fds;
  for (int i = 0; i < kIdle; ++i) {
    int fd = sc_test::tcp_connect("127.0.0.1", port);
    // A local connect can succeed before the far side is reached, so a connection counts as open
    // only once its byte has come back.
    if (fd >= 0 && sc_test::send_all(fd, "x", 1) && sc_test::recv_n(fd, 1) == "x") fds.push_back(fd);
  }
  // Gives both ends time to settle before the second reading; the connections stay open until it
  // is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = rss_kib(pid);
  for (int fd : fds) ::close(fd);
  if (fds.size() != kIdle) std::printf("  (%zu of %d idle connections open)\n", fds.size(), kIdle);
  return static_cast<double>(after - before) / 1024;
}

// Host and port are those of the fixture's public-key listener. The handshake must finish before
// the key is offered, and a refused key throws, so no figures are taken without a session.
std::shared_ptr<ssh::Client> connect_client(const sc_test::SshdFixture& sshd) {
  int fd = sc_test::tcp_connect("127.0.0.1", sshd.pubkey_port);
  auto client = ssh::Client::start(fd, "127.0.0.1", sshd.pubkey_port, {});
  block_on(client->handshake());
  auto key = ssh::decode_private_key(SecretString(sshd.file("user_key")), std::nullopt);
  if (block_on(client->auth_key("root", key)).status != ssh::AuthReply::Success) throw std::runtime_error("auth");
  return client;
}

}  // namespace

int main() {
  if (auto reason = sc_test::SshdFixture::skip_reason(); !reason.empty()) {
    std::printf("forward bench skipped: %s\n", reason.c_str());
    return 0;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit to the hard one: the client and echo ends of 1,000 idle connections
  // alone need 2,000 descriptors in this process, more than the common soft limit of 1024.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::setenv("SC_SOURCE_DIR", SC_SOURCE_ROOT, 0);

  Servers servers;
  sc_test::SshdFixture sshd;
  auto session = std::make_shared<Session>(std::make_shared<NullChannel>(), nullptr, nullptr);
  *session->target.lock() = connect_client(sshd);
  session->mark_connected();
  // Opens a local forward from a free port to dest as seen from the server, and returns that port
  // once start_forward has completed.
  auto start = [&](std::uint16_t dest) {
    auto port = sc_test::free_port();
    auto id = register_forward(*session, PortForward{ForwardKind::Local, "", port, "127.0.0.1", dest}, false);
    block_on(start_forward(session, id));
    return port;
  };
  auto ours_sink = start(servers.sink_port);
  auto ours_echo = start(servers.echo_port);

  auto ssh_sink = sc_test::free_port();
  auto ssh_echo = sc_test::free_port();
  std::vector<std::string> argv = {"/usr/bin/ssh",
                                   "-N",
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=/dev/null",
                                   "-o",
                                   "BatchMode=yes",
                                   "-i",
                                   (sshd.dir / "user_key").string(),
                                   "-p",
                                   std::to_string(sshd.pubkey_port),
                                   "-L",
                                   std::to_string(ssh_sink) + ":127.0.0.1:" + std::to_string(servers.sink_port),
                                   "-L",
                                   std::to_string(ssh_echo) + ":127.0.0.1:" + std::to_string(servers.echo_port),
                                   "root@127.0.0.1"};
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until posix_spawn has
  // read them; the list ends with a null as exec requires.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t ssh_pid = -1;
  posix_spawn(&ssh_pid, args[0], nullptr, nullptr, args.data(), environ);
  // ssh gives no signal when its forwards listen, so both ports are polled, for about 10 s at most
  // (500 times 20 ms).
  for (int i = 0; i < 500 && !(sc_test::port_open(ssh_sink) && sc_test::port_open(ssh_echo)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Results come back in the order of the list: index 0 is ours, index 1 ssh.
  auto bulk = bench::medians_in_turn(kBulkRounds, {[&] { return bulk_mib_per_s(servers, ours_sink); },
                                                   [&] { return bulk_mib_per_s(servers, ssh_sink); }});
  double ours = bulk[0], theirs = bulk[1];
  std::printf("1 GiB through a local forward: %.0f MiB/s; ssh -L %.0f MiB/s; ratio %.2f (median of %d, in turn)\n",
              ours, theirs, ours / theirs, kBulkRounds);
  auto cycles = bench::medians_in_turn(
      kCycleRounds, {[&] { return cycles_per_s(ours_echo); }, [&] { return cycles_per_s(ssh_echo); }});
  double ours_c = cycles[0], theirs_c = cycles[1];
  std::printf(
      "%d connect/one-byte echo/close cycles by %d clients: %.0f/s; ssh -L %.0f/s; ratio %.2f (median of %d, "
      "in turn)\n",
      kCycles, kCycleClients, ours_c, theirs_c, ours_c / theirs_c, kCycleRounds);
  // The sink and echo servers and the clients live in this process; their share is measured by
  // the same count through ssh -L, whose own growth is shown beside it.
  long base_before = rss_kib(0);
  // Each run opens its own connections and closes them on return. The first two read this process,
  // through our forward and then through ssh; the third reads ssh's process.
  double ours_idle = idle_growth_mib(ours_echo, 0);
  double through_ssh_here = idle_growth_mib(ssh_echo, 0);
  double ssh_idle = idle_growth_mib(ssh_echo, ssh_pid);
  std::printf(
      "%d idle connections through one forward: this process +%.1f MiB (+%.1f MiB of it is the test's own "
      "clients and servers, measured through ssh -L); ssh -L itself +%.1f MiB (process RSS %.1f MiB before)\n",
      kIdle, ours_idle, through_ssh_here, ssh_idle, base_before / 1024.0);

  ::kill(ssh_pid, SIGTERM);
  ::waitpid(ssh_pid, nullptr, 0);
  block_on(stop_all_forwards(*session));
  block_on((*session->target.lock())->disconnect());
  Runtime::get().stop();
  return 0;
}
