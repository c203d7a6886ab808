// Sessions through the dispatcher: a real database and vault, a shell whose channels record what
// the page would receive, and the sshd fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/ulid.hpp"
#include "credentials/credential_store.hpp"
#include "db/db_fixture.hpp"
#include "fixtures/sshd/sshd_fixture.hpp"
#include "records/connections.hpp"
#include "state/app_state.hpp"
#include "support/dispatch.hpp"
#include "support/local_user.hpp"
#include "support/recording_channel.hpp"
#include "vault/vault.hpp"

namespace sc_test {

using namespace spindlecrest;

// Runs the session commands against one sshd shared by the suite, while each test gets its own
// database, vault and dispatcher. A test stores rows with connection() and credential(), passes
// the connection's id to open(), and then follows the session through the events in the channel it
// gets back. Prompts are answered with reply() under the session's id. TearDown closes the
// sessions still in the shared state, so nothing runs on into the next test.
struct SessionFixture : ::testing::Test {
  static void SetUpTestSuite() {
    // With a reason to skip, sshd stays null, and SetUp and TearDown both go by that.
    if (SshdFixture::skip_reason().empty()) sshd = new SshdFixture();
  }
  static void TearDownTestSuite() {
    delete sshd;
    // The pointer is static and outlives the suite, so it must not keep the address of the deleted
    // server.
    sshd = nullptr;
  }

  MigratedDb d{"ssh-session"};
  AppState state;
  ChannelShell shell;
  Dispatcher dispatcher{state, shell};
  std::string personal;
  int channels = 0;

  void SetUp() override {
    // The skip returns from SetUp here, before the database and vault are set. TearDown still runs
    // after a skip, hence its own null check.
    if (sshd == nullptr) GTEST_SKIP() << SshdFixture::skip_reason();
    ::unsetenv("SSH_AUTH_SOCK");
    state.db = d.pool;
    state.vault = new_vault();
    personal = unlock_as_new_user(*state.db, *state.vault).personal;
    register_session_commands(dispatcher);
  }
  void TearDown() override {
    if (sshd == nullptr) return;
    // Sessions still open end with the test.
    std::vector<std::string> ids;
    // The ids are copied out first, so no session is closed while the map is being walked.
    for (const auto& [id, entry] : *state.sessions->entries.lock()) ids.push_back(id);
    for (const auto& id : ids) close_session(*state.sessions, id);
  }

  std::string connection(const std::string& name, std::uint16_t port, std::optional<std::string> user = "root",
                         std::optional<std::string> credential = std::nullopt,
                         std::optional<std::string> jump = std::nullopt) {
    ConnectionInput in;
    in.name = name;
    in.host = "127.0.0.1";
    in.port = port;
    in.username = user;
    in.credential_id = credential;
    in.jump_host_id = jump;
    return block_on(insert_connection(*state.db, in)).id;
  }
  std::string credential(const std::string& name, CredType kind, std::optional<std::string> password = std::nullopt,
                         std::optional<std::string> key = std::nullopt) {
    CredentialInput in;
    in.name = name;
    in.cred_type = kind;
    // A secret that was not given stays unset instead of becoming an empty one.
    if (password) in.password = SecretString(*password);
    if (key) in.private_key = SecretString(*key);
    return block_on(insert_credential(*state.db, *state.vault, in)).id;
  }

  struct Opened {
    std::string id;
    std::shared_ptr<RecordingChannel> channel;
  };
  Opened open(const std::string& connection_id, Json size = {{"cols", 80}, {"rows", 24}}) {
    // The counter goes up first, giving "ch1", "ch2" and so on. The name must be unique in the
    // test and recorded by the shell before ssh_open refers to it.
    std::string name = "ch" + std::to_string(++channels);
    auto ch = shell.recording(name);
    auto a = call(dispatcher, "ssh_open", {{"connectionId", connection_id}, {"size", size}, {"channel", name}});
    EXPECT_TRUE(a.ok) << a.text;
    // EXPECT_TRUE does not stop the test, so a failed open still returns, with an empty id.
    return {a.ok ? Json::parse(a.text).get<std::string>() : std::string(), ch};
  }
  Answer reply(const std::string& id, Json value, bool save = false) {
    return call(dispatcher, "ssh_reply", {{"sessionId", id}, {"value", value}, {"save", save}});
  }
  // The result is dereferenced unchecked: the query has to yield a value, as a COUNT does.
  std::int64_t count(const std::string& sql) { return *block_on(d.db().scalar<std::int64_t>(sql)); }
  // Trusts the fixture's host key on `port`, once per port and test (each test has a database of
  // its own).
  void trust(std::uint16_t port) {
    // insert() reports false for a port already in the set, and the call then does nothing.
    if (!trusted_.insert(port).second) return;
    auto s = open(connection("trust", port, "nobody"));
    s.channel->next("hostKey");
    reply(s.id, "yes");
    s.channel->next("status");
    close_session(*state.sessions, s.id);
  }
  std::set<std::uint16_t> trusted_;

  static SshdFixture* sshd;
};

inline SshdFixture* SessionFixture::sshd = nullptr;

}  // namespace sc_test
