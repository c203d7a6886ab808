// The process entry and the run step: logging, the configuration thread, the setup step, the
// dispatcher and the window's event loop; the exit routine runs once when the loop ends.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/app_error.hpp"
#include "core/log.hpp"
#include "shell/assets.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/gpu.hpp"
#include "state/app_state.hpp"
#include "state/logging.hpp"
#include "state/paths.hpp"

namespace spindlecrest {

namespace {

struct AppConfig {
  ShellOptions shell;
  std::size_t assets = 0;
};

AppConfig build_config() {
  AppConfig config;
  std::filesystem::path data = data_dir();
  config.shell.web_data_dir = data / "webview";
  config.shell.web_cache_dir = std::filesystem::path(g_get_user_cache_dir()) / std::string(kIdentifier);
  config.assets = embedded_assets().size();
  return config;
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
AppConfig build_config_on_thread() {
  struct Job {
    AppConfig config;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "config");
        try {
          j->config = build_config();
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.error.empty()) {
    std::fprintf(stderr, "could not build the application configuration: %s\n", job.error.c_str());
    std::exit(1);
  }
  return job.config;
}

[[noreturn]] void end_process(int status) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Runtime threads may still run detached tasks; static destructors must not race them.
  _exit(status);
}

void run() {
  try {
    setup_logging(log_dir());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not set up logging: %s\n", e.what());
    end_process(1);
  }
  turn_off_gl_without_gpu();
  if (!gtk_init_check(nullptr, nullptr)) {
    log::panic(fmt::format("error while building {}: cannot open the display", kProductName));
    end_process(1);
  }
  AppConfig config = build_config_on_thread();

  DesktopShell shell(config.shell);
  std::shared_ptr<AppState> state;
  try {
    state = setup(shell);
  } catch (const AppError& e) {
    log::panic(fmt::format("error while building {}: {}", kProductName, e.debug()));
    end_process(1);
  }
  Dispatcher dispatcher(*state, shell);
  register_commands(dispatcher);
  shell.attach(dispatcher);
  shell.run([&] { on_exit(*state); });
  end_process(0);
}

}  // namespace

}  // namespace spindlecrest

int main() {
  pthread_setname_np(pthread_self(), "main");
  spindlecrest::run();
}
