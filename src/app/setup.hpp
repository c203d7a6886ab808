// The setup step and the exit routine.
#pragma once

#include <filesystem>
#include <memory>

#include "updates/updates.hpp"

namespace spindlecrest {

class Shell;
struct AppState;

// Creates the data folder (owner-only) when missing and takes its lock for the rest of the
// process; the setup step does this first, and the program before it builds its window. AppError
// Io when the folder cannot be made or another process holds it.
std::filesystem::path prepare_data_folder();

// Runs on the main thread while the shell is built. Throws AppError when the program cannot start
// (no data folder, the database cannot be opened).
std::shared_ptr<AppState> setup(Shell& shell);
struct SetupOptions {
  // The node binds to the loopback addresses only and runs no local discovery (the test host).
  bool net_loopback_only = false;
};

// The same, with the update checker configured by the caller.
std::shared_ptr<AppState> setup(Shell& shell, updates::UpdatesConfig updates_config, SetupOptions options = {});

// The exit routine: stop networking, checkpoint and close the database. Never fails.
void on_exit(AppState& state);

// Installs the process-wide handler that logs "panic: {}" and flushes before the default handling.
void install_panic_hook();

}  // namespace spindlecrest
