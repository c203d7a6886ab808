// Relay servers on 127.0.0.1 for the relay tests: a test CA and server certificates made with the
// openssl CLI, a raw protocol client (blocking, with socket time-outs), and endpoint helpers.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "p2p/relay/wire.hpp"
#include "relay/relay_server.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace sc_test {

namespace p2p = spindlecrest::p2p;
using spindlecrest::relay_server::RelayServer;
using spindlecrest::relay_server::RelayServerOptions;
using Ms = std::chrono::milliseconds;

inline void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A CA and leaf certificates it signs, in a directory removed at the end.
class TestCa {
 public:
  TestCa() {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=test-ca"
        " -keyout '" +
        path("ca.key") + "' -out '" + ca_file() + "'");
  }
  std::string ca_file() const { return path("ca.pem"); }
  // A certificate for `san` (e.g. "IP:127.0.0.1"); returns {cert, key}.
  std::pair<std::string, std::string> issue(const std::string& name, const std::string& san) {
    auto key = path(name + ".key"), csr = path(name + ".csr"), cert = path(name + ".pem"), ext = path(name + ".ext");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout '" + key +
        "' -out '" + csr + "'");
    std::ofstream(ext) << "subjectAltName=" << san << "\n";
    run("openssl x509 -req -in '" + csr + "' -CA '" + ca_file() + "' -CAkey '" + path("ca.key") +
        "' -CAcreateserial -days 2 -extfile '" + ext + "' -out '" + cert + "'");
    return {cert, key};
  }

 private:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  sc_test::TempDir dir_{"sc-relay-ca"};
};

inline RelayServerOptions quick_options(std::uint16_t port = 0) {
  RelayServerOptions o;
  o.listen = {boost::asio::ip::make_address("127.0.0.1"), port};
  o.first_bytes = Ms(500);
  o.auth_timeout = Ms(500);
  o.rate = 1ull << 30;
  o.report = Ms(60'000);
  // Two sessions land on different threads.
  o.threads = 2;
  return o;
}

inline std::unique_ptr<RelayServer> start_relay(RelayServerOptions o = quick_options()) {
  return std::make_unique<RelayServer>(std::move(o));
}

// A free TCP port on 127.0.0.1 with nothing listening.
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> head,
                                       std::span<const std::uint8_t> tail = {}) {
  std::vector<std::uint8_t> out(head);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Speaks the relay protocol over plain WebSocket with blocking calls.
class RawClient {
 public:
  using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  // From `from`, an address of 127.0.0.0/8.
  explicit RawClient(std::uint16_t port, Ms timeout = Ms(3000), const char* from = "127.0.0.1") : ws_(io_) {
    ws_.next_layer().open(boost::asio::ip::tcp::v4());
    ws_.next_layer().bind({boost::asio::ip::make_address(from), 0});
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    host_ = "127.0.0.1:" + std::to_string(port);
    ws_.binary(true);
    ws_.read_message_max(1 << 20);
    ws_.handshake(host_, "/v1/relay");
    auto hello = read();
    if (!hello || hello->size() != 34 || (*hello)[0] != 0x10) throw std::runtime_error("no challenge");
    challenge_.assign(hello->begin() + 2, hello->end());
  }

  // Answers the challenge as `key` (signing `authority`, by default the one connected to).
  void auth(const p2p::SecretKey& key, std::optional<std::string> authority = std::nullopt, bool corrupt = false) {
    auto msg = p2p::relay::auth_message(challenge_, authority.value_or(host_));
    auto sig = spindlecrest::ed25519_sign(key.seed(), msg);
    if (corrupt) sig[0] ^= 1;
    auto out = bytes({0x11}, key.public_key().span());
    out.insert(out.end(), sig.begin(), sig.end());
    write(out);
  }
  // Authenticates and checks the confirmation.
  void login(const p2p::SecretKey& key) {
    auth(key);
    auto ok = read();
    if (!ok || *ok != std::vector<std::uint8_t>{0x12}) throw std::runtime_error("not confirmed");
  }
  void send_to(const p2p::NodeId& dst, std::span<const std::uint8_t> packet) {
    auto out = bytes({0x01}, dst.span());
    out.insert(out.end(), packet.begin(), packet.end());
    write(out);
  }
  bool write(std::span<const std::uint8_t> data) {
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  // The next message; nothing when the session ended or the time-out passed.
  std::optional<std::vector<std::uint8_t>> read() {
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    auto* p = static_cast<const std::uint8_t*>(b.data().data());
    return std::vector<std::uint8_t>(p, p + b.size());
  }
  // True when the server ended the session before the read time-out (messages on the way are skipped).
  bool closed() {
    for (int i = 0; i < 100'000; ++i) {
      boost::beast::flat_buffer b;
      boost::system::error_code ec;
      ws_.read(b, ec);
      if (!ec) continue;
      return ec != boost::asio::error::would_block && ec != boost::asio::error::try_again;
    }
    return false;
  }

 private:
  boost::asio::io_context io_;
  Ws ws_;
  std::string host_;
  std::vector<std::uint8_t> challenge_;
};

}  // namespace sc_test
