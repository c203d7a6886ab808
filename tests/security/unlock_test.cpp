// Start-up for each storage, unlock with the master password, and keying the Personal workspace.
#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "identity_fixture.hpp"
#include "security/identity_key_file.hpp"
#include "security/identity_setup.hpp"
#include "settings/settings.hpp"
#include "vault/vault.hpp"

using namespace spindlecrest;
using sc_test::IdentityFixture;

namespace {

SecretString pw(const char* text) { return SecretString(text); }

// Each start() here stands for a program start over the same folder and keychain, so what one
// start stores is what the next one finds.
struct StartupTest : IdentityFixture {
  // Meant for a database with one personal workspace; with several, the query doesn't say which
  // row comes first.
  std::string personal_team() { return *scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1"); }
  std::string storage() { return *block_on(settings::get_app_setting(*state->db, "identity.storage")); }
  // Checks the key row first and the vault second: one row in all, its version equal to the
  // workspace's and above zero, then a secret sealed and opened again.
  void expect_personal_workspace_keyed() {
    EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys k JOIN teams t ON t.team_id = k.team_id"
                    " WHERE t.is_personal = 1 AND k.key_version = t.key_version AND k.key_version > 0"),
              1)
        << "the one copy is the workspace's current key";
    // The row alone doesn't prove that the vault can use the key. The round trip does, with the
    // same workspace and record id on both sides.
    auto sealed = state->vault->seal_secret(personal_team(), "R", bytes_of("secret"));
    EXPECT_EQ(state->vault->open_secret(personal_team(), "R", sealed).view(), "secret");
  }
};

}  // namespace

TEST_F(StartupTest, KeychainFirstStartThenRestart) {
  EXPECT_EQ(start(), IdentityStatus::unlocked());
  EXPECT_EQ(storage(), "keychain");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  expect_personal_workspace_keyed();
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0) << "the unlock flushed the outbox";
  EXPECT_GT(count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'team_keys'"), 0);
  auto user_id = state->vault->vault_identity()->user_id;
  EXPECT_TRUE(keychain->value("identity:" + user_id));
  // The key lives in one place only: with keychain storage there is no key file.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "identity.key"));

  // The second start has to find the identity of the first. A new user id here would mean that
  // saved secrets are lost.
  EXPECT_EQ(start(), IdentityStatus::unlocked());
  EXPECT_EQ(state->vault->vault_identity()->user_id, user_id);
  expect_personal_workspace_keyed();  // the same key row, opened again

  // The database still names this identity, so a missing entry is an error and not a first start.
  // A newly made key couldn't open what the old one sealed.
  keychain->remove("identity:" + user_id);
  EXPECT_EQ(start(), IdentityStatus::error("crypto error: Your identity key is missing from the OS keychain, so saved "
                                           "secrets can't be decrypted."));
  EXPECT_EQ(security_status(*state), started);
}

TEST_F(StartupTest, RefusingKeychainNeedsSetupAndWritesNothing) {
  keychain->refuse_writes = true;
  EXPECT_EQ(start(), IdentityStatus::needs_setup());
  // No user row and no identity setting may remain, so that the later set-up starts from nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'identity.%'"), 0);
  EXPECT_FALSE(state->vault->vault_is_unlocked());

  keychain->refuse_writes = false;
  keychain->forget_writes = true;  // accepts, keeps nothing
  // A write that is accepted but not kept counts as no keychain; otherwise the only copy of the
  // key would be gone after this run.
  EXPECT_EQ(start(), IdentityStatus::needs_setup());
}

TEST_F(StartupTest, PlainFileIdentityUnlocksAtStart) {
  keychain->refuse_writes = true;
  start();
  // No password is passed, so the key goes into a plain file that later starts open by themselves.
  EXPECT_EQ(block_on(setup_identity(*state, std::nullopt)), parse_json(R"({"state":"unlocked"})"));
  EXPECT_EQ(storage(), "file");
  expect_personal_workspace_keyed();
  EXPECT_EQ(start(), IdentityStatus::unlocked());

  // With file storage the key file is the only copy, so the message names its full path and asks
  // for a backup.
  std::filesystem::remove(dir.path / "identity.key");
  auto status = start();
  EXPECT_EQ(status.state, IdentityStatus::State::Error);
  EXPECT_EQ(status.message, "io error: could not read the identity key file " + (dir.path / "identity.key").string() +
                                ": No such file or directory. Put the file back from a backup, then try again.");
}

TEST_F(StartupTest, ProtectedFileWaitsForUnlock) {
  keychain->refuse_writes = true;
  start();
  block_on(setup_identity(*state, pw("correct horse")));
  EXPECT_EQ(storage(), "password");
  const auto user_id = state->vault->vault_identity()->user_id;

  // The count is taken before the restart, so any keychain access during start() would show as a
  // difference.
  auto calls = keychain->calls();
  EXPECT_EQ(start(), IdentityStatus::locked());
  EXPECT_EQ(keychain->calls(), calls) << "a protected identity touches no keychain";
  EXPECT_FALSE(state->vault->vault_is_unlocked());

  // A wrong password leaves the status at locked, and the next attempt with the right one succeeds
  // without a restart.
  EXPECT_EQ(error_of(unlock(*state, pw("wrong horse"))), "Wrong master password");
  EXPECT_EQ(security_status(*state), IdentityStatus::locked());
  EXPECT_EQ(block_on(unlock(*state, pw("correct horse"))), parse_json(R"({"state":"unlocked"})"));
  EXPECT_EQ(security_status(*state), IdentityStatus::unlocked());
  EXPECT_EQ(state->vault->vault_identity()->user_id, user_id);
  expect_personal_workspace_keyed();
  // Unlocked already: the password is not looked at.
  EXPECT_EQ(block_on(unlock(*state, pw("anything"))), parse_json(R"({"state":"unlocked"})"));
}

TEST_F(StartupTest, UnlockKeysAPersonalWorkspaceWithoutKey) {
  keychain->refuse_writes = true;
  start();
  block_on(setup_identity(*state, pw("correct horse")));
  // A workspace that reached this device without keys, and one keyed for somebody else.
  auto now = 1;
  // P2 gets no row in team_keys, so the next unlock has to make its first key.
  block_on(state->db->execute(
      "INSERT INTO teams (team_id, name, is_personal, created_at, updated_at) VALUES ('P2', 'Personal', 1, ?, ?)", now,
      now));
  block_on(state->db->execute(
      "INSERT INTO teams (team_id, name, is_personal, created_at, updated_at) VALUES ('P3', 'Personal', 1, ?, ?)", now,
      now));
  // The key's recipient is another user, so this device can't open it.
  block_on(
      state->db->execute("INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, "
                         "created_at) VALUES ('P3', 5, 'someone', x'00', 'someone', 1)"));
  // Set-up has left the vault unlocked, and unlock would return at once. The restart locks it, so
  // the unlock below does its work on the new workspaces.
  start();
  block_on(unlock(*state, pw("correct horse")));
  // P2 now has one key, and the workspace row points to its version.
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys k JOIN teams t ON t.team_id = k.team_id"
                  " WHERE k.team_id = 'P2' AND k.key_version = t.key_version AND k.key_version > 0"),
            1);
  // P3 still has the single row made above: a workspace already keyed for somebody is not given a
  // second key, so it stays closed on this device.
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys WHERE team_id = 'P3'"), 1);
  EXPECT_TRUE(state->vault->has_workspace_key("P2"));
  EXPECT_FALSE(state->vault->has_workspace_key("P3"));
}

TEST_F(StartupTest, BrokenIdentityRecords) {
  EXPECT_EQ(start(), IdentityStatus::unlocked());
  // The user row stays while the setting goes. Such a half record is reported as an error and not
  // taken for a first start, which would make a second identity.
  block_on(state->db->execute("DELETE FROM app_settings WHERE key = 'identity.storage'"));
  EXPECT_EQ(start(), IdentityStatus::error("crypto error: unknown key storage"));

  // The setting is put back so that the next start gets past the storage check and reaches the
  // comparison of keys.
  block_on(settings::set_app_setting(*state->db, "identity.storage", "keychain"));
  // The recorded public key no longer belongs to the secret in the keychain. Start-up compares the
  // two and leaves the vault closed when they differ.
  block_on(state->db->execute("UPDATE users SET ed25519_pubkey = zeroblob(32)"));
  EXPECT_EQ(start(),
            IdentityStatus::error("crypto error: The stored identity key doesn't belong to this device's identity"));
  EXPECT_FALSE(state->vault->vault_is_unlocked());
}

TEST_F(StartupTest, StagedKeyFileIsSettledBeforeReading) {
  keychain->refuse_writes = true;
  start();
  block_on(setup_identity(*state, std::nullopt));
  auto identity = *state->vault->vault_identity();
  // The good file's text is kept before the current file is overwritten, to serve as the staged
  // copy below.
  auto good = dir.read("identity.key");
  write_identity_key_file(dir.path, kIdentityKeyFile, {identity.user_id, personal_team()}, IdentitySecret{},
                          std::nullopt);  // a damaged current file
  // A staged file is named after the key file plus the user id. Start-up must put it in place
  // before reading, or it would open the damaged one.
  dir.write("identity.key." + identity.user_id, good);
  EXPECT_EQ(start(), IdentityStatus::unlocked());
  // The staged copy is gone once it is settled, so a later start doesn't apply it again.
  EXPECT_FALSE(std::filesystem::exists(dir.path / ("identity.key." + identity.user_id)));
}

TEST_F(StartupTest, ProtectedFileUnderFileStorageIsLockedNotLockedOut) {
  keychain->refuse_writes = true;
  start();
  block_on(setup_identity(*state, std::nullopt));
  auto identity = *state->vault->vault_identity();
  // What an interrupted set_master_password leaves: a protected file, storage still "file".
  write_identity_key_file(dir.path, kIdentityKeyFile, {identity.user_id, personal_team()}, identity.secret(),
                          pw("new password"));
  // The file's own protection decides, not the setting. Going by "file" alone, start-up would try
  // to open it without a password and end in an error.
  EXPECT_EQ(start(), IdentityStatus::locked());
  EXPECT_EQ(block_on(unlock(*state, pw("new password"))), parse_json(R"({"state":"unlocked"})"));
  // Unlocking also corrects the setting, so the storage and the file agree from then on.
  EXPECT_EQ(storage(), "password");
  EXPECT_EQ(start(), IdentityStatus::locked());
}

TEST_F(StartupTest, LegacySecretsAreResealed) {
  // The first start creates the identity and the personal workspace that the old credentials are
  // then attached to.
  EXPECT_EQ(start(), IdentityStatus::unlocked());
  auto team = personal_team();
  AeadKey legacy;
  random_bytes({legacy.data(), 32});
  // The old key is put where the next start looks for it, as hex text with a line end.
  dir.write("vault.key", to_hex(legacy.span()) + "\n");
  auto nonce = random_nonce();
  // The id "C1" is passed along as associated data, so the text can be decrypted only under that
  // same id.
  auto body = aead_encrypt(legacy.span(), nonce, bytes_of("C1"), bytes_of("old secret"));
  db::Blob blob(nonce.begin(), nonce.end());
  // The stored form is the nonce followed by the encrypted text.
  blob.insert(blob.end(), body.begin(), body.end());
  // Both rows get the same bytes. They fit C1 but not C2, which gives one secret that can be
  // resealed and one that can't.
  for (const char* id : {"C1", "C2"}) {
    block_on(state->db->execute(
        "INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at, legacy_secret) "
        "VALUES (?, ?, 'c', 'PASSWORD', 1, 1, ?)",
        std::string(id), team, blob));
  }
  // One unreadable secret doesn't keep the vault from unlocking.
  EXPECT_EQ(start(), IdentityStatus::unlocked());
  // The old column is cleared only for the secret that was resealed. For C2 it holds the last
  // copy, so clearing it would lose the data.
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials WHERE legacy_secret IS NULL AND id = 'C1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials WHERE legacy_secret IS NOT NULL AND id = 'C2'"), 1)
      << "bound to another id: unreadable, kept";
  auto sealed = block_on(state->db->scalar<db::Blob>("SELECT encrypted_secret FROM credentials WHERE id = 'C1'"));
  ASSERT_TRUE(sealed);
  // The new form opens with the workspace's key under the same id, and the text is unchanged.
  EXPECT_EQ(state->vault->open_secret(team, "C1", *sealed).view(), "old secret");
}
