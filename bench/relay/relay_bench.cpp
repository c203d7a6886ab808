// A 16 MiB stream one way between two endpoints on loopback, direct and through a
// spindlecrest-relay process on loopback, in one run (median of 5 each), and the dial time
// through the relay (median of 20).
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../p2p/streams.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the relay
// inherits this environment.
extern char** environ;

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using Clock = std::chrono::steady_clock;

namespace {

using bench::kAlpn;
using bench::kSize;

// For the 20 dials this is index 10, the 11th smallest; for 5 runs it is the true middle. An empty
// list is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The relay program next to this build's bench folder, started on a free loopback port.
struct RelayChild {
  pid_t pid = -1;
  std::string url;
  // Returns only once the relay has printed its address, so url is ready for the endpoint configs
  // that main builds next.
  RelayChild() {
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    std::string path = (exe.parent_path().parent_path() / "tools/relay/spindlecrest-relay").string();
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, and the child drops the read
    // end, which only the parent uses.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The default per-session rate (16 MiB/s) would cap the figure; lift it here.
    std::vector<std::string> args = {path, "--listen", "127.0.0.1:0", "--rate", "4g"};
    // These pointers lead into the strings of args, so args must stay unchanged until posix_spawn
    // has returned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("could not start " + path);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a relay that exits early gives end of file at once,
    // instead of leaving the loop below to wait for its timeout.
    close(out[1]);
    std::string line;
    char c;
    // Bytes are read one at a time up to the first newline, with a wait of at most 10 seconds for
    // each. A timeout, an error or end of file also ends the loop.
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10'000) > 0 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    if (line.rfind("listening ", 0) != 0) throw std::runtime_error("the relay did not start");
    // The prefix has 10 characters and the newline is one more, hence 11 off the length: a line of
    // 40 characters leaves 29 for the address.
    url = line.substr(10, line.size() - 11);
  }
  // Waiting after the signal reaps the child. main declares the relay first, so it is destroyed
  // last, after the endpoints that use it.
  ~RelayChild() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// Returns Mbit/s from the median and leaves the single times in runs for the caller to print. A
// median of 100 ms gives about 1,342. The dial comes before the clock starts.
double stream_mbps(Endpoint& client, const NodeAddr& to, std::vector<double>& runs) {
  std::vector<std::uint8_t> data(kSize, 0x5a);
  auto conn = block_on(client.connect(to, kAlpn));
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    block_on(bench::send_and_read(conn, data));
    runs.push_back(ms(Clock::now() - start));
  }
  return kSize * 8.0 / 1e6 / (median(runs) / 1000.0);
}

}  // namespace

int main() {
  RelayChild relay;
  auto direct_server = Endpoint::bind(bench::endpoint_config());
  auto direct_client = Endpoint::bind(bench::endpoint_config());
  auto relayed_server = Endpoint::bind(bench::endpoint_config(relay.url));
  auto relayed_client = Endpoint::bind(bench::endpoint_config(relay.url));
  auto r1 = Router::spawn(direct_server, kAlpn, bench::sink);
  auto r2 = Router::spawn(relayed_server, kAlpn, bench::sink);
  // Polls for about 5 seconds at most. The loop ends the same way on success and on timeout, so
  // the state is checked again below.
  for (int i = 0; i < 500 && !(relayed_server->relay_connected() && relayed_client->relay_connected()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!relayed_server->relay_connected() || !relayed_client->relay_connected()) {
    std::fprintf(stderr, "the endpoints did not reach the relay\n");
    return 1;
  }
  NodeAddr direct{direct_server->node_id(), direct_server->bound_sockets(), {}};
  // No socket addresses are given here, only the relay's, so the dial has no direct address to
  // start from.
  NodeAddr relayed{relayed_server->node_id(), {}, {relay.url}};

  std::vector<double> dials;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    auto conn = block_on(relayed_client->connect(relayed, kAlpn));
    dials.push_back(ms(Clock::now() - start));
  }
  std::vector<double> direct_runs, relayed_runs;
  double d = stream_mbps(*direct_client, direct, direct_runs);
  double r = stream_mbps(*relayed_client, relayed, relayed_runs);
  std::printf("16 MiB one way, direct on loopback, median of 5: %.1f ms = %.0f Mbit/s\n", median(direct_runs), d);
  std::printf(
      "16 MiB one way, through spindlecrest-relay on loopback, median of 5: %.1f ms = %.0f Mbit/s (%.2f of direct)\n",
      median(relayed_runs), r, r / d);
  std::printf("dial through the relay, median of 20: %.2f ms\n", median(dials));

  // The handles are passed as parameters, which the coroutine keeps in its own frame while it is
  // suspended. Clients close first, then the routers shut down, and the server endpoints close
  // last.
  block_on([](auto a, auto b, auto c, auto e, auto f, auto g) -> Task<void> {
    co_await a->close();
    co_await b->close();
    co_await f->shutdown();
    co_await g->shutdown();
    co_await c->close();
    co_await e->close();
  }(direct_client, relayed_client, direct_server, relayed_server, r1, r2));
  Runtime::get().stop();
  return 0;
}
