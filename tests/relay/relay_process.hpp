// A spindlecrest-relay child process: started with flags, its "listening URL" line read.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace sc_test {

inline std::string relay_program() {
  const char* dir = std::getenv("SC_BINARY_DIR");
  return std::string(dir ? dir : "build") + "/tools/relay/spindlecrest-relay";
}

class RelayProcess {
 public:
  // `prefix` runs before the program (e.g. "ip netns exec NAME").
  explicit RelayProcess(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    std::string path = relay_program();
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> all = prefix;
    all.push_back(path);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("could not start " + path);
  }
  ~RelayProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(from_);
  }

  // The first line the program printed, within `timeout`; nothing when it ended first.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      auto n = read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    auto nl = buffer_.find('\n');
    auto first = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return first;
  }

  // The URL of the "listening URL" line; throws when there is none.
  std::string url() {
    auto l = line();
    if (!l || l->rfind("listening ", 0) != 0) throw std::runtime_error("the relay did not start");
    return l->substr(10);
  }

  // Sends SIGTERM and returns the exit status (-1 when it did not end within 5 s or by a signal).
  int terminate() {
    kill(pid_, SIGTERM);
    return wait_exit();
  }
  int wait_exit() {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10'000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace sc_test
