// One device of a test: its own data folder with a migrated file, an unlocked identity and an
// application state whose node stays on loopback with short deadlines; its events are recorded.
// clone() gives another device of the same user, as pairing leaves one: the folder copied, a new
// identity.device_id.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "core/ulid.hpp"
#include "db/database.hpp"
#include "net/node/lifecycle.hpp"
#include "security/identity_setup.hpp"
#include "security/key_store.hpp"
#include "security/unlock.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "support/dispatch.hpp"
#include "support/null_shell.hpp"
#include "support/temp_dir.hpp"

namespace sc_test {

// Builds a complete device over a temporary folder and takes it down again in a fixed order.
// open() creates the state, wires the network part to the same database and vault and registers
// the commands; unlocking is a separate step, which the constructor and restart() do after it.
// clone() fills the folder of a bare device before opening it. The folder, the keychain and the
// recorded events belong to the device and not to its state, so they survive a restart.
class TestDevice {
 public:
  TestDevice() {
    open();
    // Unlocking comes before the identity is set up. restart() repeats only the unlocking, because
    // the identity already exists by then.
    spindlecrest::block_on(spindlecrest::unlock_at_startup(*state));
    spindlecrest::block_on(spindlecrest::setup_identity(*state, std::nullopt));
    EXPECT_TRUE(state->vault->vault_is_unlocked());
  }
  ~TestDevice() { close(); }
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  // Another device of this user.
  std::unique_ptr<TestDevice> clone() {
    // The Copy constructor skips open(), so the new folder has no database yet; VACUUM INTO
    // refuses to write over one that has content.
    auto copy = std::unique_ptr<TestDevice>(new TestDevice(Copy{}));
    // Takes a consistent snapshot of the open database, including changes that are still in its
    // write-ahead log.
    spindlecrest::block_on(
        state->db->execute("VACUUM INTO ?", (copy->dir.path / spindlecrest::db::kDatabaseFile).string()));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
      // The prefix test also skips files such as the -wal and -shm companions, which belong to the
      // original database and not to the snapshot.
      if (entry.path().filename().string().rfind(spindlecrest::db::kDatabaseFile, 0) == 0) continue;
      std::filesystem::copy(entry.path(), copy->dir.path / entry.path().filename(),
                            std::filesystem::copy_options::recursive);
    }
    // The keychain is shared, not copied, and must be set before open(), which hands it to the key
    // store.
    copy->keychain = keychain;
    copy->open();
    spindlecrest::block_on(spindlecrest::settings::set_app_setting(
        *copy->state->db, std::string(spindlecrest::settings::keys::kDeviceId), spindlecrest::new_ulid_string()));
    // open() alone leaves the copy locked. The restart unlocks it and has it start with its new
    // device id.
    copy->restart();
    return copy;
  }

  // The program stopped and started again over the same folder.
  void restart() {
    close();
    open();
    spindlecrest::block_on(spindlecrest::unlock_at_startup(*state));
  }

  void store_settings(const std::string& json) {
    spindlecrest::block_on(spindlecrest::settings::set_app_setting(*state->db, "net.settings", json));
  }
  void start() { spindlecrest::block_on(spindlecrest::net::start_networking(state->net)); }

  Answer call(const std::string& command, spindlecrest::Json args = spindlecrest::Json::object()) {
    return sc_test::call(*dispatcher, command, std::move(args));
  }
  spindlecrest::Json ok(const std::string& command, spindlecrest::Json args = spindlecrest::Json::object()) {
    auto a = call(command, std::move(args));
    EXPECT_TRUE(a.ok) << command << ": " << a.text;
    return a.ok ? spindlecrest::Json::parse(a.text) : spindlecrest::Json();
  }
  std::vector<std::string> take_events() {
    // The same mutex guards the network callback that appends, so no event is lost between reading
    // and emptying the list.
    std::lock_guard lock(events_mutex);
    return std::exchange(events, {});
  }

  sc_test::TempDir dir;
  std::shared_ptr<spindlecrest::MemoryKeychain> keychain = std::make_shared<spindlecrest::MemoryKeychain>();
  NullShell shell;
  std::unique_ptr<spindlecrest::AppState> state;
  std::unique_ptr<spindlecrest::Dispatcher> dispatcher;

 private:
  struct Copy {};
  explicit TestDevice(Copy) {}

  void open() {
    state = std::make_unique<spindlecrest::AppState>();
    state->data_dir = dir.path;
    state->db = spindlecrest::block_on(spindlecrest::db::open_database(dir.path / spindlecrest::db::kDatabaseFile));
    state->keystore = std::make_unique<spindlecrest::KeyStore>(keychain);
    auto& net = state->net;
    net.pool = state->db;
    net.vault = state->vault;
    net.loopback_only = true;
    net.timings.dial = std::chrono::seconds(3);
    net.timings.request = std::chrono::seconds(5);
    net.timings.refusal_delivery = std::chrono::milliseconds(500);
    net.notify_change = [this](bool data) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(data ? "data-changed" : "network-changed");
    };
    dispatcher = std::make_unique<spindlecrest::Dispatcher>(*state, shell);
    spindlecrest::register_commands(*dispatcher);
  }
  void close() {
    // Covers a bare copy that was never opened.
    if (!state) return;
    // Networking uses the pool, so it has to stop before the database closes.
    spindlecrest::block_on(spindlecrest::net::stop_networking(state->net));
    dispatcher.reset();
    spindlecrest::block_on(spindlecrest::db::checkpoint_and_close(*state->db));
    state.reset();
  }

  std::mutex events_mutex;
  std::vector<std::string> events;
};

}  // namespace sc_test
