#include "app/setup.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "app/folder_lock.hpp"
#include "core/app_error.hpp"
#include "core/describe_exception.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "db/sqlite_log.hpp"
#include "net/node/lifecycle.hpp"
#include "p2p/tls_log.hpp"
#include "security/key_store.hpp"
#include "security/unlock.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "state/shell.hpp"

namespace spindlecrest {

namespace {

std::terminate_handler g_previous_terminate = nullptr;

void terminate_with_log() {
  std::string description = "terminate called without an active exception";
  if (auto e = std::current_exception()) description = describe_exception(e, "unknown exception");
  log::panic(description);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// The data folder's lock, taken once per folder and kept until the process ends: a later setup of
// the same folder in this process (a test's restart) finds it held already.
void hold_data_folder(const std::filesystem::path& dir) {
  static std::mutex mutex;
  static auto* held = new std::map<std::filesystem::path, std::unique_ptr<DataFolderLock>>();
  std::lock_guard lock(mutex);
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(dir, ec);
  if (ec) key = dir;
  if (held->contains(key)) return;
  held->emplace(key, DataFolderLock::acquire(dir));
}

std::string architecture() {
  utsname u{};
  if (uname(&u) == 0) return u.machine;
  return "unknown";
}

}  // namespace

void install_panic_hook() {
  auto previous = std::set_terminate(terminate_with_log);
  if (previous != terminate_with_log) g_previous_terminate = previous;
}

std::filesystem::path prepare_data_folder() {
  std::filesystem::path dir;
  try {
    dir = data_dir();
  } catch (const std::exception& e) {
    throw AppError::io(e.what());
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw AppError::io(ec.message());
  ::chmod(dir.c_str(), 0700);
  hold_data_folder(dir);
  return dir;
}

std::shared_ptr<AppState> setup(Shell& shell) { return setup(shell, updates::default_updates_config()); }

std::shared_ptr<AppState> setup(Shell& shell, updates::UpdatesConfig updates_config, SetupOptions options) {
  install_panic_hook();
  // Before the first statement of the process: SQLite takes its log only then.
  db::route_sqlite_log();
  p2p::route_tls_log();
  log::info(log::kLib, "{} {} starting on {} {}", kProductName, kVersion, "linux", architecture());

  auto state = std::make_shared<AppState>();
  const std::filesystem::path dir = prepare_data_folder();
  state->data_dir = dir;
  try {
    state->db = block_on(db::open_database(dir / db::kDatabaseFile));
  } catch (const AppError& e) {
    log::error(log::kLib, "could not open the database in {}: {}", log::safe(dir.string()), log::safe(e.display()));
    log::flush();
    throw;
  }
  // Damage found while the program runs: the window says so, once.
  state->db->health().on_damage([&shell](const std::string& text) {
    try {
      shell.emit("library-damaged", Json(text));
    } catch (...) {
      // The refused writes say it too.
    }
  });
  state->net.notify_change = [&shell](bool data) {
    try {
      shell.emit(data ? "data-changed" : "network-changed", nullptr);
    } catch (...) {
      // An event that cannot be emitted is dropped.
    }
  };

  // The vault, the key store and the identity, brought up without input.
  state->vault = new_vault();
  state->net.pool = state->db;
  state->net.vault = state->vault;
  state->net.loopback_only = options.net_loopback_only;
  state->keystore = std::make_unique<KeyStore>(make_secret_service_backend());
  auto status = block_on(unlock_at_startup(*state));
  if (status.state == IdentityStatus::State::Error) {
    log::error(log::kLib, "could not unlock the identity: {}", log::safe(status.message));
  } else {
    log::info(log::kLib, "identity: {}", status_log_form(status));
  }

  state->updates = std::make_shared<updates::Updates>(std::move(updates_config));
  state->updates->seams.emit_available = [&shell](const Json& payload) { shell.emit("update-available", payload); };
  spawn_task("update check loop", updates::update_check_loop(state, state->updates));

  // Peer networking starts only for an identity that came out unlocked.
  if (status.is_unlocked()) spawn_task("peer networking start", net::start_networking(state->net));
  return state;
}

void on_exit(AppState& state) {
  if (state.updates) state.updates->stop();
  block_on(net::stop_networking(state.net));
  if (state.db) block_on(db::checkpoint_and_close(*state.db));
  log::flush();
}

}  // namespace spindlecrest
