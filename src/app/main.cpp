// The process entry and the run step: logging, the configuration thread, the setup step, the
// dispatcher and the window's event loop; the exit routine runs once when the loop ends.
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "app/start_failure.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/app_error.hpp"
#include "core/describe_exception.hpp"
#include "core/log.hpp"
#include "shell/assets.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/gpu.hpp"
#include "shell/library_log.hpp"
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

// Every forwarded connection holds a socket: the soft limit of open files goes up to the hard one.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) log::warn(log::kLib, "could not raise the limit of open files");
}

// The start-up failure: the line goes to the log and to standard error; with a display, a dialog
// then says it in words until the user closes it. The process ends with 1.
[[noreturn]] void fail_to_start(std::string_view why, const StartFailure* failure = nullptr) {
  const std::string line = fmt::format("error while building {}: {}", kProductName, why);
  log::panic(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  if (failure != nullptr) {
    log::info(log::kLib, "showing why the start failed: {}", log::safe(failure->reason));
    log::flush();
    show_start_failure(*failure);
  }
  end_process(1);
}

// A start step that threw; the display is open.
[[noreturn]] void fail_at(StartStep step, const std::exception_ptr& error) {
  const std::string why = describe_exception(error, "an unknown error");
  std::filesystem::path folder;
  try {
    folder = data_dir();
  } catch (const std::exception&) {
    // The dialog names no folder then.
  }
  const StartFailure failure = describe_start_failure(error, step, folder);
  fail_to_start(why, &failure);
}

// Registers the program's application id on the session bus. When another process holds it, that
// one is asked to bring its window forward and true comes back. Without a bus the program runs
// unregistered; the data folder's lock still keeps one program per folder.
bool forwarded_to_running_program(GtkApplication* app) {
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    log::warn(log::kLib, "could not register the application: {}", log::safe(error ? error->message : ""));
    g_clear_error(&error);
    return false;
  }
  if (!g_application_get_is_remote(G_APPLICATION(app))) return false;
  g_application_activate(G_APPLICATION(app));
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  return true;
}

void run() {
  try {
    setup_logging(log_dir());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not set up logging: %s\n", e.what());
    end_process(1);
  }
  route_glib_log();
  raise_open_file_limit();
  turn_off_gl_without_gpu();
  if (!gtk_init_check(nullptr, nullptr)) fail_to_start("cannot open the display");
  GtkApplication* app = gtk_application_new(std::string(kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (forwarded_to_running_program(app)) {
    log::info(log::kLib, "{} is already running: brought its window forward", kProductName);
    end_process(0);
  }
  AppConfig config = build_config_on_thread();
  config.shell.application = app;

  std::unique_ptr<DesktopShell> shell;
  std::shared_ptr<AppState> state;
  try {
    // A second program on this folder stops here, before its window touches the folder.
    prepare_data_folder();
  } catch (...) {
    fail_at(StartStep::DataFolder, std::current_exception());
  }
  try {
    shell = std::make_unique<DesktopShell>(config.shell);
    state = setup(*shell);
  } catch (...) {
    const auto error = std::current_exception();
    // The window is never shown; its signal handlers go with it.
    shell.reset();
    fail_at(StartStep::Library, error);
  }
  Dispatcher dispatcher(*state, *shell);
  register_commands(dispatcher);
  shell->attach(dispatcher);
  shell->run([&] { on_exit(*state); });
  end_process(0);
}

}  // namespace

}  // namespace spindlecrest

int main() {
  pthread_setname_np(pthread_self(), "main");
  spindlecrest::run();
}
