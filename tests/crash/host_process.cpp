/*
 * Runs the test host as a child process and talks to it over HTTP. Both ways of starting it share
 * one fork-and-exec helper, which points the child's folders at a given home and its output at a
 * pipe. HostProcess waits for the ready line and takes from it the URL and token that a Client
 * needs for its POST requests, while start_and_end gathers the output and exit status of a start
 * that should fail. HostProcess sets its pid to -1 once the child is reaped, so terminate,
 * kill_now and the destructor may follow one another in any order.
 */
#include "host_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace sc_test {

namespace {

constexpr int kReadyTimeoutMs = 30000;
// A long because curl_easy_setopt is variadic and reads this option as a long.
constexpr long kCallTimeoutMs = 30000;

// libcurl may call this several times for one reply, so it appends. Returning any count other than
// the bytes handed in would make libcurl fail the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The host on `home`, its standard output (and standard error, when given) into `out`.
pid_t spawn(const std::filesystem::path& binary, const std::filesystem::path& home, int out, int err) {
  const std::string data = (home / "data").string();
  const std::string state = (home / "state").string();
  const std::string run = (home / "run").string();
  std::filesystem::create_directories(run);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The host goes with the test if the test dies first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The pipe is opened close-on-exec, but dup2 gives the new descriptor without that flag. So
    // the host keeps the pipe only as its standard streams, and hosts started later don't inherit
    // it.
    dup2(out, STDOUT_FILENO);
    if (err >= 0) dup2(err, STDERR_FILENO);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    execl(binary.c_str(), binary.c_str(), "--port", "0", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which exit would run and flush a second time.
    _exit(127);
  }
  return pid;
}

}  // namespace

std::filesystem::path test_host_binary() {
  const char* bin = std::getenv("SC_BINARY_DIR");
  if (bin == nullptr) throw std::runtime_error("SC_BINARY_DIR is not set");
  return std::filesystem::path(bin) / "testhost" / "testhost";
}

std::filesystem::path new_home_root(const std::string& name) {
  // mkdtemp fills in the six X characters in place, so it needs a writable string, and that string
  // is then the path.
  std::string pattern = "/tmp/sc-" + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::filesystem::path library_of(const std::filesystem::path& home) {
  return home / "data" / "com.spindlecrest.app" / "spindlecrest.db";
}

StartOutcome start_and_end(const std::filesystem::path& binary, const std::filesystem::path& home) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn(binary, home, fds[1], fds[1]);
  // While the parent held its own write end, read could not report end of file after the host
  // ended.
  close(fds[1]);
  StartOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  for (;;) {
    // Worked out anew on each pass, so the 30 s cover the whole start and not each read.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    outcome.output.append(buf, static_cast<std::size_t>(n));
    // Searches all the output so far, because the text may be split between two reads.
    if (outcome.output.find("listening http://") != std::string::npos) {
      outcome.ready = true;
      break;
    }
  }
  close(fds[0]);
  // Ended by itself, or killed here once ready or after the time is up.
  int status = 0;
  if (outcome.ready || waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

HostProcess::HostProcess(const std::filesystem::path& binary, const std::filesystem::path& home) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn(binary, home, fds[1], -1);
  close(fds[1]);
  pid_ = pid;
  stdout_fd_ = fds[0];

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      // The destructor doesn't run for an object whose constructor throws, so the child has to be
      // killed and reaped here.
      kill_now();
      throw std::runtime_error("the test host did not start within 30 s");
    }
    char buf[256];
    const ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) {
      kill_now();
      throw std::runtime_error("the test host ended before it was ready");
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  static const std::regex ready(R"(^listening (http://127\.0\.0\.1:\d+/) token ([0-9a-f]{64})\n)");
  std::smatch m;
  if (!std::regex_search(line, m, ready)) {
    kill_now();
    throw std::runtime_error("unexpected ready line: " + line);
  }
  url_ = m[1];
  token_ = m[2];
}

HostProcess::~HostProcess() {
  kill_now();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

int HostProcess::terminate() {
  // A host already reaped gives -1 too, without a signal or a wait.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void HostProcess::kill_now() {
  // Guards more than a repeated call: kill with pid -1 would signal every process the user may
  // signal, and with 0 the test's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

Client::Client(std::string url, std::string token)
    : curl_(curl_easy_init()), url_(std::move(url)), auth_("Authorization: Bearer " + std::move(token)) {
  if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HostReply Client::call(const std::string& command, const Json& args) {
  CURL* curl = static_cast<CURL*>(curl_);
  const std::string address = url_ + "invoke/" + command;
  const std::string body = args.dump();
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, auth_.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer to the body, so `body` must live until the transfer ends; the
  // same holds for the header list. The handle is reused, and each call sets these pointers again
  // before it performs.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kCallTimeoutMs);
  // Keeps libcurl from using signals for its timeouts, which is needed where clients run on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  HostReply answer;
  // A timeout or a connection cut mid-reply also ends here, and whatever part of the reply had
  // come is dropped.
  if (rc != CURLE_OK) return answer;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  answer.reached = true;
  // A status other than 200 still counts as reached, with the error in the body.
  answer.ok = status == 200;
  answer.body = spindlecrest::parse_json(reply);
  return answer;
}

}  // namespace sc_test
