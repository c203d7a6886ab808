// A data folder with a real database and an in-memory keychain, started like the program starts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "db/database.hpp"
#include "security/key_store.hpp"
#include "security/unlock.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace sc_test {

using namespace spindlecrest;

struct IdentityFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::unique_ptr<AppState> state;
  IdentityStatus started;

  // A fresh start of the program over the same folder and keychain.
  IdentityStatus start() {
    stop();
    state = std::make_unique<AppState>();
    state->data_dir = dir.path;
    state->db = block_on(db::open_database(dir.path / db::kDatabaseFile));
    state->keystore = std::make_unique<KeyStore>(keychain);
    state->net.pool = state->db;
    state->net.vault = state->vault;
    state->net.loopback_only = true;
    started = block_on(unlock_at_startup(*state));
    return started;
  }
  void stop() {
    if (state && state->db) block_on(db::checkpoint_and_close(*state->db));
    state.reset();
  }
  void TearDown() override { stop(); }

  template <class T>
  std::optional<T> scalar(const std::string& sql) {
    return block_on(state->db->scalar<T>(sql));
  }
  std::int64_t count(const std::string& sql) { return scalar<std::int64_t>(sql).value_or(-1); }

  // The display text of what `task` throws, or "<no error>".
  template <class T>
  std::string error_of(Task<T> task) {
    try {
      block_on(std::move(task));
    } catch (const AppError& e) {
      return e.display();
    }
    return "<no error>";
  }
};

}  // namespace sc_test
