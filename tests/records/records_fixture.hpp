// A migrated file behind the real dispatcher with the library's commands registered.
#pragma once

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/ulid.hpp"
#include "state/app_state.hpp"
#include "support/dispatch.hpp"
#include "support/local_user.hpp"
#include "support/migrated_db.hpp"
#include "support/null_shell.hpp"
#include "vault/identity.hpp"
#include "vault/vault.hpp"

namespace sc_test {

// Members are built in the order declared: `file` supplies the pool, and `dispatcher` is built
// from `state` and `shell`, so both must stay above it. Tests go through ok() or refused() for
// commands, and through exec() or scalar() for rows the commands don't expose.
struct RecordsFixture : ::testing::Test {
  MigratedDb file{"records"};
  spindlecrest::AppState state;
  NullShell shell;
  spindlecrest::Dispatcher dispatcher{state, shell};

  spindlecrest::Identity me;
  std::string personal;

  // An unlocked identity that is a user of this device, holding the Personal workspace's key.
  RecordsFixture() {
    // Must be set before the exec() at the end, which runs on state.db.
    state.db = file.pool;
    state.data_dir = file.dir;
    spindlecrest::register_commands(dispatcher);
    auto user = unlock_as_new_user(*file.pool, *state.vault);
    me = std::move(user.me);
    personal = std::move(user.personal);
    exec("DELETE FROM oplog_outbox");
  }

  // Rebuilds the identity from its ids and secret, so `me` stays usable afterwards.
  void unlock() {
    state.vault->unlock_vault(spindlecrest::identity_from_secret(me.user_id, me.device_id, me.secret()));
  }
  // The key is added under its version first, and only then is that version made current.
  void give_key(const std::string& team, std::uint32_t version) {
    spindlecrest::WorkspaceKey key = spindlecrest::random_key<spindlecrest::WorkspaceKey>();
    state.vault->add_workspace_key(team, version, key);
    state.vault->set_current_key_version(team, version);
  }
  // A shared workspace where the local user has `role` (none: a membership that was left).
  std::string add_team(const std::string& name, std::optional<std::string> role) {
    auto id = spindlecrest::new_ulid_string();
    exec(
        "INSERT INTO teams (team_id, name, is_personal, key_version, created_at, updated_at) VALUES (?, ?, 0, 7, 1, 1)",
        id, name);
    // With no role the row still says EDITOR but is_deleted is 1, so the membership counts as
    // left; with "READER" it is stored as given and is_deleted is 0.
    exec(
        "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at,"
        " updated_at, is_deleted) VALUES (?, ?, 'Me', ?, ?, ?, 1, 1, ?)",
        id, me.user_id, role.value_or("EDITOR"),
        spindlecrest::db::Blob(me.signing_key.bytes.begin(), me.signing_key.bytes.end()),
        spindlecrest::db::Blob(me.encryption_key.bytes.begin(), me.encryption_key.bytes.end()), role ? 0 : 1);
    // The version must equal the key_version of 7 in the teams row above.
    give_key(id, 7);
    // Rows written with plain SQL can queue outbox entries too; clearing them lets tests count
    // only their own.
    exec("DELETE FROM oplog_outbox");
    return id;
  }
  // The body runs before any member is destroyed, so the state gives up the pool while `file`
  // still exists.
  ~RecordsFixture() override { state.db.reset(); }

  Answer call(std::string name, spindlecrest::Json args = spindlecrest::Json::object()) {
    return sc_test::call(dispatcher, std::move(name), std::move(args));
  }
  // The result of a call that must succeed.
  spindlecrest::Json ok(std::string name, spindlecrest::Json args = spindlecrest::Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    // EXPECT_TRUE doesn't stop the test, so a failed call hands back an empty Json.
    return a.ok ? a.json() : spindlecrest::Json();
  }
  // The rejection text of a call that must fail.
  std::string refused(std::string name, spindlecrest::Json args = spindlecrest::Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << " succeeded: " << a.text;
    return a.text;
  }

  template <class T = std::int64_t, class... A>
  T scalar(std::string_view sql, A&&... args) {
    auto v = spindlecrest::block_on(state.db->scalar<T>(sql, std::forward<A>(args)...));
    // No value becomes T{}, so for a count or flag a missing row and a stored 0 look the same.
    return v.value_or(T{});
  }
  template <class... A>
  void exec(std::string_view sql, A&&... args) {
    spindlecrest::block_on(state.db->execute(sql, std::forward<A>(args)...));
  }
  std::int64_t outbox_rows() { return scalar("SELECT COUNT(*) FROM oplog_outbox"); }
  std::int64_t operations() { return scalar("SELECT COUNT(*) FROM operations_log"); }
};

}  // namespace sc_test
