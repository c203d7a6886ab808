// The program's window as the window benchmarks run it: its data and state in a folder of the
// benchmark's own, the dispatcher with the program's and the test host's commands, the page loaded.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <unistd.h>

#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/gpu.hpp"
#include "state/app_state.hpp"
#include "support/window_driver.hpp"
#include "test_commands.hpp"

namespace bench {

// Points the desktop's data and state into `root`, sets GL up as the program does and opens the
// display; false (said on stderr) when there is none.
inline bool start_desktop(const std::filesystem::path& root, const char* name) {
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  spindlecrest::turn_off_gl_without_gpu();
  if (gtk_init_check(nullptr, nullptr)) return true;
  std::fprintf(stderr, "%s: no display\n", name);
  return false;
}

// `extra` adds a benchmark's own commands before the page can call; the page has loaded when the
// constructor returns, and the program's exit step runs when this goes.
struct WindowApp {
  explicit WindowApp(const std::filesystem::path& root,
                     const std::function<void(spindlecrest::Dispatcher&)>& extra = {})
      : shell({root / "web", root / "cache"}), state(spindlecrest::setup(shell)), dispatcher(*state, shell) {
    spindlecrest::register_commands(dispatcher);
    spindlecrest::register_test_commands(dispatcher);
    if (extra) extra(dispatcher);
    shell.attach(dispatcher);
    shell.show();
    sc_test::pump_until([&] { return !webkit_web_view_is_loading(shell.view()); }, std::chrono::seconds(30));
  }
  ~WindowApp() { spindlecrest::on_exit(*state); }
  WindowApp(const WindowApp&) = delete;
  WindowApp& operator=(const WindowApp&) = delete;

  spindlecrest::DesktopShell shell;
  std::shared_ptr<spindlecrest::AppState> state;
  spindlecrest::Dispatcher dispatcher;
};

// A window benchmark's main: under a display of its own when there is none, then `run`; ends with
// _exit, so the engine's processes and their exit handlers cannot outlive or abort the figures.
inline int window_bench_main(char** argv, int (*run)()) {
  if (!sc_test::ensure_display(argv)) return 1;
  const int rc = run();
  std::fflush(stdout);
  _exit(rc);
}

}  // namespace bench
