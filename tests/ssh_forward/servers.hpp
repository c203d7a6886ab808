// Small loopback servers and clients for the forward tests: an echo server, a one-answer HTTP
// server, and blocking socket helpers with time limits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/sshd/sshd_fixture.hpp"

namespace sc_test {

// A connected socket to ip:port with 10 s send and receive limits, or -1; `receive_buffer`
// (bytes) shrinks what the socket takes in before its reader reads.
inline int tcp_connect(const std::string& ip, std::uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
inline bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

// Exactly n bytes, or fewer at an end, an error or the time limit.
inline std::string recv_n(int fd, std::size_t n) {
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Everything up to the peer's end, with "<reset>" after it for a reset and "<error>" for any other
// failure or the time limit.
inline std::string recv_to_end(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) return out;
    if (r < 0) return out + (errno == ECONNRESET ? "<reset>" : "<error>");
    out.append(buf, static_cast<std::size_t>(r));
  }
}

// Accepts on 127.0.0.1 and serves each connection on a thread of its own.
class LoopbackServer {
 public:
  enum Mode { Echo, Http };
  explicit LoopbackServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port = bind_loopback(fd_);
    ::listen(fd_, 128);
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // The accept loop has ended: the list no longer grows.
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      accepted++;
      std::lock_guard lock(mutex_);
      open_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    char buf[65536];
    if (mode_ == Echo) {
      while (true) {
        ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        if (!send_all(c, buf, static_cast<std::size_t>(r))) break;
      }
      ::shutdown(c, SHUT_WR);
    } else {
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        request.append(buf, static_cast<std::size_t>(r));
      }
      send_all(c, std::string("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"));
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, c);
    ::close(c);
  }

  Mode mode_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

}  // namespace sc_test
