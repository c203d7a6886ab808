// The test host: the program's setup step and dispatcher without a window, serving the front-end
// and the commands on 127.0.0.1 for browser tests. Prints one line when ready:
//   listening http://127.0.0.1:PORT/ token TOKEN
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/app_error.hpp"
#include "core/log.hpp"
#include "server.hpp"
#include "state/app_state.hpp"
#include "state/logging.hpp"
#include "state/paths.hpp"
#include "state/stopping.hpp"
#include "test_commands.hpp"

using namespace spindlecrest;

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "testhost: %s\nusage: testhost [--port N] [--net-any-interface]\n", why);
  std::exit(2);
}

// The update feed, its key, the CA that signs its certificate and the package kind, from the
// environment of the browser tests.
updates::UpdatesConfig test_updates_config() {
  auto config = updates::default_updates_config();
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  if (auto v = env("SPINDLECREST_TEST_UPDATE_ENDPOINT")) config.endpoint = *v;
  if (auto v = env("SPINDLECREST_TEST_UPDATE_PUBKEY")) config.public_key = *v;
  if (auto v = env("SPINDLECREST_TEST_UPDATE_CA")) config.ca_file = *v;
  if (auto v = env("SPINDLECREST_TEST_BUNDLE")) config.bundle = updates::bundle_from_text(*v);
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  // The node stays on loopback unless asked otherwise, which only tests inside a network
  // namespace of their own do.
  SetupOptions options{.net_loopback_only = true};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      std::string_view text = argv[++i];
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) usage("bad port");
    } else if (std::strcmp(argv[i], "--net-any-interface") == 0) {
      options.net_loopback_only = false;
    } else {
      usage("unknown argument");
    }
  }
  try {
    setup_logging(log_dir(), /*to_stdout=*/false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not set up logging: %s\n", e.what());
    return 1;
  }
  asio::io_context io;
  const std::string token = random_token();
  TestHost host(io, token);
  std::shared_ptr<AppState> state;
  try {
    state = setup(host, test_updates_config(), options);
  } catch (const AppError& e) {
    log::panic(fmt::format("error while building {}: {}", kProductName, e.debug()));
    std::fprintf(stderr, "error while building %s: %s\n", std::string(kProductName).c_str(), e.debug().c_str());
    _exit(1);
  }
  Dispatcher dispatcher(*state, host);
  register_commands(dispatcher);
  register_test_commands(dispatcher);
  host.attach(dispatcher);

  std::uint16_t bound = 0;
  try {
    bound = host.listen(static_cast<std::uint16_t>(port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "testhost: could not listen on 127.0.0.1:%d: %s\n", port, e.what());
    _exit(1);
  }
  // Asked to stop, the host lets the calls it is answering finish first, for a while.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer answers(io);
  std::chrono::steady_clock::time_point give_up;
  std::function<void()> stop_once_answered = [&] {
    if (host.open_requests() == 0 || std::chrono::steady_clock::now() >= give_up) {
      io.stop();
      return;
    }
    answers.expires_after(std::chrono::milliseconds(20));
    answers.async_wait([&](const boost::system::error_code&) { stop_once_answered(); });
  };
  signals.async_wait([&](const boost::system::error_code&, int) {
    host.stop_taking_calls();
    give_up = std::chrono::steady_clock::now() + kAnswerGrace;
    stop_once_answered();
  });
  std::printf("listening http://127.0.0.1:%u/ token %s\n", static_cast<unsigned>(bound), token.c_str());
  std::fflush(stdout);
  io.run();

  on_exit(*state);
  log::flush();
  _exit(0);
}
