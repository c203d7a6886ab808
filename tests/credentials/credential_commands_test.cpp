// The credential commands through the dispatcher, on a real file and vault.
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/ulid.hpp"
#include "credentials/keygen.hpp"
#include "db/db_fixture.hpp"
#include "state/app_state.hpp"
#include "support/dispatch.hpp"
#include "support/local_user.hpp"
#include "support/null_shell.hpp"
#include "vault/vault.hpp"

using namespace spindlecrest;
using namespace std::chrono_literals;

namespace {

using sc_test::Answer;
using sc_test::NullShell;

// The dispatcher is built from state and shell, so both are declared before it: members are
// constructed in this order and destroyed in reverse.
struct Commands : ::testing::Test {
  sc_test::MigratedDb d{"credential-commands"};
  sc_test::TempDir files;
  AppState state;
  NullShell shell;
  Dispatcher dispatcher{state, shell};
  std::string personal;

  // The pool and the vault go into state first because unlock_as_new_user dereferences both. The
  // test then works with an unlocked vault and a known personal workspace.
  void SetUp() override {
    state.db = d.pool;
    state.vault = new_vault();
    // This device's user, so that the after-change step can sign what the writes queue.
    personal = sc_test::unlock_as_new_user(*state.db, *state.vault).personal;
    register_credential_commands(dispatcher);
  }

  Answer call(std::string name, Json args) {
    return sc_test::call(dispatcher, std::move(name), std::move(args), std::chrono::seconds(20));
  }
  // Dereferences the result at once, so the query must yield a row; a COUNT(*) does so even on an
  // empty table.
  std::int64_t count(const char* sql) { return *block_on(d.db().scalar<std::int64_t>(sql)); }
  // For calls that must succeed. It returns a value, so it can't use ASSERT; a refused call is
  // recorded with its text and yields a null Json, and the test goes on. The name is copied into
  // the call because the failure message still needs it.
  Json ok(std::string name, Json args) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? Json::parse(a.text) : Json();
  }
};

TEST_F(Commands, PasswordIsListedWithoutItsSecretRevealedOnAskingAndNeverStoredPlain) {
  const std::string password = "correct-horse-battery-staple";
  auto created =
      ok("create_credential", {{"input", {{"name", "db"}, {"credType", "PASSWORD"}, {"password", password}}}});
  auto list = ok("list_credentials", Json::object());
  ASSERT_EQ(list.size(), 1u);
  // Creating answers with the same record that listing gives, so a caller can use either without
  // reading again.
  EXPECT_EQ(list[0], created);
  EXPECT_EQ(list[0]["hasSecret"], true);
  // A plain text search is enough here, because the password has no character that JSON would
  // escape.
  EXPECT_EQ(list.dump().find(password), std::string::npos);
  EXPECT_EQ(ok("reveal_credential", {{"id", created["id"]}}), Json({{"password", password}}));

  // Recent writes may still sit in the write-ahead log. The checkpoint moves them into the main
  // file, and the log is searched too if one is left, so the password can't be missed in either
  // place.
  block_on(d.db().execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  std::string bytes = sc_test::read_text(d.file);
  if (std::filesystem::exists(d.file.string() + "-wal")) bytes += sc_test::read_text(d.file.string() + "-wal");
  EXPECT_EQ(bytes.find(password), std::string::npos);
}

TEST_F(Commands, EditRevealDeleteAndArgumentErrors) {
  const std::string key = sc_test::make_key(files, "id_ed25519", "ed25519", "", "me@box");
  auto created = ok("create_credential", {{"input", {{"name", "k"}, {"credType", "KEY"}, {"privateKey", key}}}});
  const auto id = created["id"];
  EXPECT_EQ(ok("reveal_credential", {{"id", id}}), Json({{"privateKey", key}}));
  // No private key is given, so the stored one and its fingerprint stay. The workspace "x" doesn't
  // exist, yet the update succeeds: an update doesn't move a credential, as the teamId check below
  // shows.
  auto renamed =
      ok("update_credential", {{"id", id}, {"input", {{"name", "k2"}, {"credType", "KEY"}, {"teamId", "x"}}}});
  EXPECT_EQ(renamed["name"], "k2");
  EXPECT_EQ(renamed["fingerprint"], created["fingerprint"]);
  EXPECT_EQ(renamed["teamId"], created["teamId"]);

  // The first two cases fail while the arguments are read, so their text names the argument and
  // the command. The last two get past that and carry the command's own message without a prefix.
  struct Case {
    const char* command;
    Json args;
    std::string text;
  } cases[] = {
      {"create_credential",
       {{"input", {{"credType", "KEY"}}}},
       "invalid args `input` for command `create_credential`: missing field `name`"},
      {"create_credential",
       {{"input", {{"name", "n"}, {"credType", "SSH"}}}},
       "invalid args `input` for command `create_credential`: unknown variant `SSH`, expected one of `PASSWORD`, "
       "`KEY`, `AGENT`"},
      {"update_credential", {{"id", id}, {"input", {{"name", " "}, {"credType", "KEY"}}}}, "Name is required"},
      {"reveal_credential", {{"id", "nope"}}, "credential not found"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.text);
  }

  // A command with nothing to return answers with the JSON text null. The second delete finds no
  // live credential and is refused.
  EXPECT_EQ(call("delete_credential", {{"id", id}}).text, "null");
  auto again = call("delete_credential", {{"id", id}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "credential not found");
  EXPECT_TRUE(ok("list_credentials", Json::object()).empty());
}

TEST_F(Commands, WritesAreSignedAfterwardsAlsoWhenTheyFail) {
  // Empties the queue left by the set-up, so that the counts below come from this test's writes
  // alone.
  block_on(d.db().execute("DELETE FROM oplog_outbox"));
  auto created = ok("create_credential", {{"input", {{"name", "a"}, {"credType", "AGENT"}}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'credentials'"), 1);

  // A change queued by someone else is signed by the step that follows a refused write.
  block_on(d.db().execute("UPDATE credentials SET name = 'b' WHERE id = ?", created["id"].get<std::string>()));
  // This update went straight to the database, past the dispatcher, so nothing has signed it yet.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 1);
  EXPECT_FALSE(call("update_credential", {{"id", created["id"]}, {"input", {{"name", ""}, {"credType", "AGENT"}}}}).ok);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);

  EXPECT_TRUE(call("delete_credential", {{"id", created["id"]}}).ok);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);
  // One entry each for the create, the direct update and the delete; the refused update adds none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'credentials'"), 3);
}

TEST_F(Commands, LoadPrivateKeyFile) {
  const std::string key = sc_test::make_key(files, "id", "ed25519", "", "c");
  EXPECT_EQ(ok("load_private_key_file", {{"path", (files / "id").string()}}), Json(key));
  // Pads the valid key with line feeds to 65,537 bytes, one more than 64 KiB. Blank padding leaves
  // the size as the reason for the refusal.
  sc_test::write_text(files / "big", key + std::string(65'537 - key.size(), '\n'));
  EXPECT_EQ(call("load_private_key_file", {{"path", (files / "big").string()}}).text,
            "File is too large to be a private key");
}

}  // namespace
