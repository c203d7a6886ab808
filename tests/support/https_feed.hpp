// A small HTTPS server on 127.0.0.1 for the update feed tests: a certificate made with the openssl
// CLI at start, one thread per connection, one request per connection, answers from a handler.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/temp_dir.hpp"

namespace sc_test {

// The constructor returns with the port already listening, so a client can connect at once. mutex_
// guards the handler, the recorded requests, the thread list and the hold counters. Handlers run
// on connection threads, which the destructor joins, so whatever a handler captures must outlive
// the server.
class HttpsFeed {
 public:
  struct Request {
    std::string target;
    std::string user_agent;
    bool has_cookie = false;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;  // no Content-Length
    bool hold = false;     // wait for release() (or the server's end) before answering
  };
  using Handler = std::function<Reply(const Request&)>;

  HttpsFeed() : ssl_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    // The certificate is self-signed, so the same file is what a client has to trust. It names the
    // IP address because clients check the host they connect to, and -nodes leaves the key
    // unencrypted so it loads without a passphrase.
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (dir_ / "key.pem").string() + "' -out '" + ca_file() + "' 2>/dev/null";
    // Thrown before the accept thread starts, so there is no thread to join.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    ssl_.use_certificate_chain_file(ca_file());
    ssl_.use_private_key_file((dir_ / "key.pem").string(), boost::asio::ssl::context::pem);
    namespace ip = boost::asio::ip;
    // Port 0 lets the system pick a free one, so servers can run side by side; the real number is
    // read back after listen().
    ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, as the loop uses the acceptor and the TLS context set up above.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~HttpsFeed() {
    // Set before the wake-up connection below, so that the accept it ends sees the flag and leaves
    // the loop.
    stopping_ = true;
    release();
    {
      // Wakes the blocking accept.
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    // Joined before the thread list is taken, so no connection thread can be added after the swap.
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Joined outside the lock, because serve() takes mutex_ itself and would otherwise wait for
      // it forever.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  void set_handler(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }
  // Lets one held answer go (the next one held, when none is yet).
  void release_one() {
    std::lock_guard lock(mutex_);
    // Permits add up: two calls made before anything is held let the next two holds straight
    // through.
    ++permits_;
    cv_.notify_all();
  }
  // Lets every held answer go, now and later.
  void release() {
    std::lock_guard lock(mutex_);
    // Never set back, so after this call `hold` no longer delays an answer.
    released_ = true;
    cv_.notify_all();
  }
  // Blocks until `n` answers are being held.
  bool wait_held(int n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // held_ only goes up, so `n` counts the answers held since the start, those let go included:
    // after releasing one, wait for 2 to catch the next. False when the limit passes first.
    return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    // A copy, so the caller can read it while connections keep adding to the original.
    return requests_;
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return (dir_ / "cert.pem").string(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // Checked again after accept, since the connection may be the destructor's wake-up and not a
      // client.
      if (ec || stopping_) break;
      timeval tv{10, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), ssl_);
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    // A connection that fails here or while reading its request ends without being recorded in
    // requests().
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    Request r{std::string(req.target()), std::string(req[http::field::user_agent]),
              req.find(http::field::cookie) != req.end()};
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a request shows up in requests() even while its
      // answer is held.
      requests_.push_back(r);
      // Copied so that the handler runs without the lock: it may take its time or call back into
      // this object.
      handler = handler_;
    }
    Reply reply = handler ? handler(r) : Reply{404, "no handler", {}, false, false};
    if (reply.hold) {
      std::unique_lock lock(mutex_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || stopping_ || permits_ > 0; });
      // A permit is used up only when it was what opened the wait; after release() or at the end
      // they are left alone.
      if (!released_ && !stopping_) --permits_;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::connection, "close");
    // set() replaces, so a name listed twice keeps its last value and a reply can override the
    // Connection header.
    for (auto& [k, v] : reply.headers) res.set(k, v);
    res.body() = std::move(reply.body);
    if (reply.chunked) {
      res.chunked(true);
    } else {
      // Sets Content-Length from the body, so the body has to be in place before this.
      res.prepare_payload();
    }
    // A client that has hung up leaves an error in `ec` instead of throwing, so the thread still
    // ends normally.
    http::write(stream, res, ec);
    stream.shutdown(ec);
  }

  // Declared first and so destroyed last: the key and certificate files outlast the members below.
  TempDir dir_{"sc-feed"};
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Atomic because the accept loop reads it without taking mutex_.
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<std::thread> threads_;
  bool released_ = false;
  int held_ = 0;
  int permits_ = 0;
};

}  // namespace sc_test
