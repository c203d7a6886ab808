// OpenSSH's sftp-server as a child over a pipe pair, as a ByteStream, and a stream wrapper that
// injects faults into the server's replies or holds back requests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "core/app_error.hpp"

#include "core/runtime.hpp"
#include "ssh/sftp/client.hpp"

// Runs an SFTP server as a child process behind two pipes and lets tests look at, rewrite or drop
// the packets that pass. SftpServerStream moves plain bytes and owns the child. FaultStream wraps
// any such stream and first rebuilds whole packets, since a read or write may cut them anywhere,
// then hands each body to a hook and frames the result anew. Its request side works under a mutex;
// its reply side has none and so needs a single reader at a time.
extern char** environ;

namespace sc_test {

namespace asio = boost::asio;
using spindlecrest::Task;
using spindlecrest::ssh::sftp::ByteStream;

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

class SftpServerStream : public ByteStream {
 public:
  // Starts the server with `dir` as its current folder.
  explicit SftpServerStream(const std::filesystem::path& dir)
      : in_(spindlecrest::Runtime::get().io()), out_(spindlecrest::Runtime::get().io()) {
    int to_child[2], from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write end
    // of its own input would never see end of file there.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    // Changes the folder of the child alone; the test process keeps its own.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    const char* argv[] = {kSftpServer, "-e", "-l", "QUIET", nullptr};
    // The -1 matters to the destructor, because kill(-1) would signal every process it may reach.
    // After a failed start the stream still exists, and its first read meets end of file.
    if (posix_spawn(&pid_, kSftpServer, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    out_.assign(to_child[1]);
    in_.assign(from_child[0]);
  }
  ~SftpServerStream() override {
    boost::system::error_code ec;
    in_.close(ec);
    out_.close(ec);
    // waitpid blocks until the child has ended and reaps it, so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Task<std::vector<std::uint8_t>> read_some(std::size_t max) override {
    std::vector<std::uint8_t> buf(max);
    boost::system::error_code ec;
    auto n = co_await in_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // An empty vector is the sign for end of file; other errors are thrown.
    if (ec == asio::error::eof) co_return std::vector<std::uint8_t>{};
    if (ec) throw spindlecrest::AppError::io(ec.message());
    buf.resize(n);
    co_return buf;
  }
  Task<void> write(std::vector<std::uint8_t> bytes) override {
    // `bytes` lives in the coroutine frame, so the buffer stays valid until the whole of it is
    // written.
    co_await asio::async_write(out_, asio::buffer(bytes), asio::use_awaitable);
  }
  Task<void> close() override {
    boost::system::error_code ec;
    // Only the request pipe closes: the server sees end of file, while its last replies can still
    // be read.
    out_.close(ec);
    co_return;
  }

 private:
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  pid_t pid_ = -1;
};

// Passes packets through, letting a test change or hold them: `on_request` sees each request
// body (type first), may rewrite it and answers whether to send it; `on_reply` may rewrite each
// reply body.
class FaultStream : public ByteStream {
 public:
  using Body = std::vector<std::uint8_t>;
  explicit FaultStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

  std::function<bool(Body&)> on_request = [](const Body&) { return true; };
  std::function<void(Body&)> on_reply = [](Body&) {};

  Task<std::vector<std::uint8_t>> read_some(std::size_t max) override {
    // Loops until a whole packet is ready, because returning nothing for half a packet would read
    // as end of file.
    for (;;) {
      if (!ready_.empty()) {
        std::size_t n = std::min(max, ready_.size());
        std::vector<std::uint8_t> out(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
        ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return out;
      }
      auto chunk = co_await inner_->read_some(max);
      if (chunk.empty()) co_return chunk;
      from_server_.insert(from_server_.end(), chunk.begin(), chunk.end());
      while (auto body = take(from_server_)) {
        on_reply(*body);
        append(ready_, *body);
      }
    }
  }
  Task<void> write(std::vector<std::uint8_t> bytes) override {
    Body out;
    {
      // The lock ends before the co_await below: a coroutine may resume on another thread, and a
      // std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mutex_);
      to_server_.insert(to_server_.end(), bytes.begin(), bytes.end());
      while (auto body = take(to_server_)) {
        if (on_request(*body)) append(out, *body);
      }
    }
    // Nothing goes out when the bytes so far make no whole packet or the hook refused them all.
    if (!out.empty()) co_await inner_->write(std::move(out));
  }
  Task<void> close() override { return inner_->close(); }

  static std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  static void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }

 private:
  static std::optional<Body> take(Body& buf) {
    if (buf.size() < 4) return std::nullopt;
    std::size_t len = be32(buf.data());
    // The length doesn't count its own four bytes: a prefix of 00 00 00 05 needs 9 bytes in the
    // buffer. Until then the buffer is left as it is.
    if (buf.size() < 4 + len) return std::nullopt;
    Body body(buf.begin() + 4, buf.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    buf.erase(buf.begin(), buf.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    return body;
  }
  static void append(Body& out, const Body& body) {
    std::uint8_t len[4];
    // Taken from the body as it is now, so a hook may lengthen or shorten it.
    put32(len, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), body.begin(), body.end());
  }

  std::unique_ptr<ByteStream> inner_;
  std::mutex mutex_;
  Body to_server_, from_server_, ready_;
};

}  // namespace sc_test
