// spindlecrest-relay: forwards packets between authenticated nodes and keeps their address records.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "relay/relay_server.hpp"

using namespace spindlecrest;
using relay_server::RelayServer;
using relay_server::RelayServerOptions;

namespace {

constexpr const char* kUsage =
    "usage: spindlecrest-relay --listen ADDR:PORT [--tls-cert FILE --tls-key FILE]\n"
    "                          [--max-sessions N] [--per-address N] [--rate BYTES_PER_SECOND[k|m|g]] [--debug]\n";

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:443" gives
// "[::1]", then "::1" without brackets, and port 443. The host must be a literal address, because
// make_address does not look up names.
std::optional<boost::asio::ip::tcp::endpoint> read_listen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto p = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The number must use up the whole text, so "80x" is refused. The port is read into a wider type
  // so that 70000 is caught here and not cut to 16 bits below.
  if (ec != std::errc() || end != p.data() + p.size() || port > 65535 || p.empty()) return std::nullopt;
  boost::system::error_code aec;
  auto addr = boost::asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

// Reads a positive count, with an optional k, m or g when suffixes is set: "64k" gives 65536. Zero
// is refused, so a caller to whom 0 means something has to parse for itself.
std::optional<std::uint64_t> read_count(std::string_view text, bool suffixes) {
  std::uint64_t scale = 1;
  if (suffixes && !text.empty()) {
    // The cast is needed because tolower is undefined for negative char values.
    switch (std::tolower(static_cast<unsigned char>(text.back()))) {
      case 'k': scale = 1024; break;
      case 'm': scale = 1024 * 1024; break;
      case 'g': scale = 1024 * 1024 * 1024; break;
      default: break;
    }
    // Removed only when it was a known suffix. An unknown letter stays and makes the parse fail,
    // and "k" alone leaves an empty text, which is refused too.
    if (scale != 1) text.remove_suffix(1);
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n == 0) return std::nullopt;
  return n * scale;
}

// Exit code 2 means a bad command line; a relay that cannot start returns 1.
int fail(const std::string& text) {
  std::cerr << "spindlecrest-relay: " << text << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  RelayServerOptions options;
  bool have_listen = false;
  bool debug = false;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto flag = args[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      // Moves the loop's own index, so the value is not read again as a flag.
      return args[++i];
    };
    if (flag == "--debug") {
      debug = true;
      continue;
    }
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Flags without a value have been dealt with above. An unknown option in last place is
    // therefore reported as needing a value.
    auto v = value();
    if (!v) return fail(std::string(flag) + " needs a value");
    if (flag == "--listen") {
      auto ep = read_listen(*v);
      if (!ep) return fail("--listen wants ADDR:PORT, not " + std::string(*v));
      options.listen = *ep;
      have_listen = true;
    } else if (flag == "--tls-cert") {
      options.tls_cert_file = *v;
    } else if (flag == "--tls-key") {
      options.tls_key_file = *v;
    } else if (flag == "--max-sessions") {
      auto n = read_count(*v, false);
      if (!n) return fail("--max-sessions wants a positive number");
      options.max_sessions = *n;
    } else if (flag == "--per-address") {
      // Parsed here and not with read_count, because 0 is allowed and turns the caps off.
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || end != v->data() + v->size() || v->empty())
        return fail("--per-address wants a number (0: no caps per address)");
      options.per_address = n;
      // A quarter of the cap, but at least 1 so that a small cap does not round down to 0, which
      // means no cap: 40 gives 10, 3 gives 1.
      options.pending_per_address = n == 0 ? 0 : std::max<std::size_t>(1, n / 4);
    } else if (flag == "--rate") {
      auto n = read_count(*v, true);
      if (!n) return fail("--rate wants bytes per second (k, m or g for KiB, MiB, GiB)");
      options.rate = *n;
    } else {
      return fail("unknown option " + std::string(flag));
    }
  }
  if (!have_listen) return fail("--listen is required");
  // True when exactly one of the two is given; both or neither is fine.
  if (options.tls_cert_file.empty() != options.tls_key_file.empty())
    return fail("--tls-cert and --tls-key go together");

  log::Config config;
  // Logs go to stderr, which leaves stdout to the "listening" line.
  config.sinks = {std::make_shared<spdlog::sinks::stderr_sink_mt>()};
  config.default_level = debug ? spdlog::level::debug : spdlog::level::info;
  log::configure(std::move(config));

  // Set up before anything can be told to stop.
  boost::asio::io_context io(1);
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  // The handler is empty on purpose: this wait is the only work io has, so run() returns once a
  // signal completes it. A signal that arrives during startup is kept until then.
  signals.async_wait([](const boost::system::error_code&, int) {});

  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound. A 16-core
  // machine still gets 4.
  options.threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  // Optional so that it can be built inside the try, outlive it, and be destroyed at a chosen
  // point below.
  std::optional<RelayServer> server;
  try {
    server.emplace(options);
  } catch (const AppError& e) {
    std::cerr << "spindlecrest-relay: " << e.text() << "\n";
    return 1;
  }
  // endl flushes, so a program reading this through a pipe sees the address at once.
  std::cout << "listening " << server->url() << std::endl;

  io.run();
  server->stop();
  // Destroyed before the flush, so anything logged during shutdown is written out too.
  server.reset();
  log::flush();
  return 0;
}
