// A spindlecrest-p2ptool child process spoken to in JSON lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

// Runs the tool as a child process and talks to it over two pipes, one JSON object per line in
// each direction. The constructor blocks until the "ready" event, whose fields node_id() and
// address() read later. next() throws away events of other kinds on its way to the wanted one, so
// a test must ask for events in the order the child emits them. The destructor asks the child to
// quit and kills it if it lingers.
extern char** environ;

namespace sc_test {

class P2pTool {
 public:
  // `prefix` runs the tool through another program, as in {"ip", "netns", "exec", "ns"}.
  explicit P2pTool(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    const char* dir = std::getenv("SC_BINARY_DIR");
    std::string tool = std::string(dir ? dir : "build") + "/testhost/spindlecrest-p2ptool";
    // The tool's path becomes an ordinary argument: {"ip", "netns", "exec", "ns"} with {"--serve",
    // "echo"} runs ip netns exec ns <tool> --serve echo.
    if (!prefix.empty()) {
      args.insert(args.begin(), tool);
      args.insert(args.begin(), prefix.begin() + 1, prefix.end());
    }
    std::string path = prefix.empty() ? tool : prefix.front();
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the parent's ends: holding the write end of its own stdin, it would
    // never see end of file there.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // These pointers reach into path and args, so neither may change before the spawn call
    // returns.
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("could not start " + path);
    posix_spawn_file_actions_destroy(&actions);
    // With out[1] still open here, read() would not report end of file when the child dies.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready = next("ready");
  }
  ~P2pTool() {
    if (pid_ > 0) {
      send({{"cmd", "quit"}});
      close(to_);
      // 300 tries 10 ms apart give the child about three seconds to leave by itself.
      for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(10'000);
      }
      if (pid_ > 0) kill_now();
    }
    close(from_);
  }

  // Sends the signal and waits for the end.
  void stop_with(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    // Once reaped, the pid may belong to another process, so a second stop must not signal it.
    pid_ = -1;
  }

  void kill_now() { stop_with(SIGKILL); }

  void send(const spindlecrest::Json& cmd) {
    std::string line = cmd.dump() + "\n";
    if (write(to_, line.data(), line.size()) < 0) return;
  }

  // The next event of that kind within `timeout`; throws when none came.
  spindlecrest::Json next(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // Fixed once, so a stream of unrelated events cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // One read can bring several lines or part of one; whatever follows the match stays in
      // buffer_ for the next call.
      auto nl = buffer_.find('\n');
      while (nl != std::string::npos) {
        spindlecrest::Json j = spindlecrest::Json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (j.value("event", "") == event) return j;
        nl = buffer_.find('\n');
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no " + event + " event");
      pollfd p{from_, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the deadline check, which decides
      // whether to throw.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      auto n = read(from_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the tool ended before " + event);
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  spindlecrest::Json call(const spindlecrest::Json& cmd, const std::string& event) {
    send(cmd);
    return next(event);
  }

  std::string node_id() const { return ready["nodeId"]; }
  std::string address() const { return "127.0.0.1:" + std::to_string(ready["port"].get<int>()); }
  spindlecrest::Json ready;

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace sc_test
