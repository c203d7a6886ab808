// The process entry of the headless core: setup, then wait for SIGINT or SIGTERM, then exit.
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/logging.hpp"
#include "app/paths.hpp"
#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/app_error.hpp"
#include "core/log.hpp"

namespace {

class HeadlessShell : public spindlecrest::Shell {
 public:
  void emit(std::string_view, const spindlecrest::Json&) override {}
  std::shared_ptr<spindlecrest::Channel> channel(const spindlecrest::Json&) override {
    throw std::invalid_argument("no page is attached");
  }
  void open_path(const std::filesystem::path&) override {
    throw spindlecrest::AppError::validation("no desktop shell to open the folder");
  }
  void open_url(std::string_view) override { throw spindlecrest::AppError::validation("no desktop shell to open the link"); }
  void post_main(std::function<void()> fn) override { fn(); }
};

}  // namespace

int main() {
  using namespace spindlecrest;
  pthread_setname_np(pthread_self(), "main");
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts, so all inherit it

  try {
    setup_logging(log_dir());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not set up logging: %s\n", e.what());
    return 1;
  }
  HeadlessShell shell;
  std::shared_ptr<AppState> state;
  try {
    state = setup(shell);
  } catch (const AppError& e) {
    log::panic(fmt::format("error while building {}: {}", kProductName, e.debug()));
    return 1;
  }
  Dispatcher dispatcher(*state, shell);
  register_commands(dispatcher);

  int received = 0;
  sigwait(&signals, &received);
  on_exit(*state);
  return 0;
}
