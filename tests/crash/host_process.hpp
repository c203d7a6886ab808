// The test host as a child process over one data folder, and its commands over HTTP.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace sc_test {

using spindlecrest::Json;

// A command's reply over HTTP: the body, or the error text; `reached` is false when no answer came back
// (the host was gone or went away mid-request), so the command may or may not have taken effect.
struct HostReply {
  bool reached = false;
  bool ok = false;
  Json body;
};

// The test host in $SC_BINARY_DIR; a runtime_error when the variable is not set.
std::filesystem::path test_host_binary();
// A new folder "/tmp/sc-<name>-XXXXXX" for the hosts' homes.
std::filesystem::path new_home_root(const std::string& name);
// The library file of the host on `home`.
std::filesystem::path library_of(const std::filesystem::path& home);

// A start of the host on `home` that is expected to fail: what it wrote to its standard output
// and error until it ended (or became ready, and was then killed), and its exit status.
struct StartOutcome {
  bool ready = false;
  int exit_status = -1;
  std::string output;
};
StartOutcome start_and_end(const std::filesystem::path& binary, const std::filesystem::path& home);

class HostProcess {
 public:
  // Starts `binary` with its data and logs under `home` and no keychain; waits for its ready line.
  HostProcess(const std::filesystem::path& binary, const std::filesystem::path& home);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // SIGKILL, then reaps the process.
  void kill_now();
  // SIGTERM, then waits for the process to end; its exit status (-1 when a signal ended it).
  int terminate();

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string url_;
  std::string token_;
};

// One client of the host; each thread has its own.
class Client {
 public:
  Client(std::string url, std::string token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  HostReply call(const std::string& command, const Json& args);

 private:
  void* curl_;
  std::string url_;
  std::string auth_;
};

}  // namespace sc_test
