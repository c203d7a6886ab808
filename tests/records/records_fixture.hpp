// A migrated file behind the real dispatcher with the library's commands registered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/ulid.hpp"
#include "db/db_fixture.hpp"
#include "state/app_state.hpp"
#include "vault/identity.hpp"
#include "vault/vault.hpp"

namespace sc_test {

struct Answer {
  bool ok = false;
  spindlecrest::Json value;  // the result, or the rejection text as a string
};

class PromiseResponder : public spindlecrest::Responder {
 public:
  void resolve(std::string json_text) override { promise.set_value({true, spindlecrest::Json::parse(json_text)}); }
  void reject(std::string text) override { promise.set_value({false, text}); }
  std::promise<Answer> promise;
};

class NullShell : public spindlecrest::Shell {
 public:
  void emit(std::string_view, const spindlecrest::Json&) override {}
  std::shared_ptr<spindlecrest::Channel> channel(const spindlecrest::Json&) override { return nullptr; }
  void open_path(const std::filesystem::path&) override {}
  void open_url(std::string_view) override {}
  void post_main(std::function<void()> fn) override { fn(); }
};

struct RecordsFixture : ::testing::Test {
  MigratedDb file{"records"};
  spindlecrest::AppState state;
  NullShell shell;
  spindlecrest::Dispatcher dispatcher{state, shell};

  spindlecrest::Identity me =
      spindlecrest::generate_identity(spindlecrest::new_ulid_string(), spindlecrest::new_ulid_string());
  std::string personal;

  // An unlocked identity that is a user of this device, holding the Personal workspace's key.
  RecordsFixture() {
    state.db = file.pool;
    state.data_dir = file.dir;
    spindlecrest::register_commands(dispatcher);
    personal = scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0");
    exec(
        "INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)"
        " VALUES (?, 'Me', ?, ?, 1, 1)",
        me.user_id, spindlecrest::db::Blob(me.signing_key.bytes.begin(), me.signing_key.bytes.end()),
        spindlecrest::db::Blob(me.encryption_key.bytes.begin(), me.encryption_key.bytes.end()));
    exec("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", me.user_id);
    unlock();
    give_key(personal, 1);
    exec("DELETE FROM oplog_outbox");
  }

  void unlock() {
    state.vault->unlock_vault(spindlecrest::identity_from_secret(me.user_id, me.device_id, me.secret()));
  }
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
    exec(
        "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at,"
        " updated_at, is_deleted) VALUES (?, ?, 'Me', ?, ?, ?, 1, 1, ?)",
        id, me.user_id, role.value_or("EDITOR"),
        spindlecrest::db::Blob(me.signing_key.bytes.begin(), me.signing_key.bytes.end()),
        spindlecrest::db::Blob(me.encryption_key.bytes.begin(), me.encryption_key.bytes.end()), role ? 0 : 1);
    give_key(id, 7);
    exec("DELETE FROM oplog_outbox");
    return id;
  }
  ~RecordsFixture() override { state.db.reset(); }

  Answer call(std::string name, spindlecrest::Json args = spindlecrest::Json::object()) {
    auto r = std::make_shared<PromiseResponder>();
    auto f = r->promise.get_future();
    dispatcher.dispatch(spindlecrest::Invocation{std::move(name), std::move(args), r});
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return f.get();
  }
  // The result of a call that must succeed.
  spindlecrest::Json ok(std::string name, spindlecrest::Json args = spindlecrest::Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  // The rejection text of a call that must fail.
  std::string refused(std::string name, spindlecrest::Json args = spindlecrest::Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }

  template <class T = std::int64_t, class... A>
  T scalar(std::string_view sql, A&&... args) {
    auto v = spindlecrest::block_on(state.db->scalar<T>(sql, std::forward<A>(args)...));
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
