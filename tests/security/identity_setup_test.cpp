// setup_identity, the master-password commands and the profile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/hex.hpp"
#include "identity_fixture.hpp"
#include "security/identity_key_file.hpp"
#include "security/identity_setup.hpp"
#include "security/profile.hpp"
#include "settings/settings.hpp"
#include "vault/vault.hpp"

using namespace spindlecrest;
using sc_test::IdentityFixture;

namespace {

SecretString pw(const char* text) { return SecretString(text); }

// Every test starts from the fixture's state, and calling start() again works as a restart over
// the same folder. storage() dereferences the setting it reads, so it may only be called once a
// set-up has recorded one.
struct SetupTest : IdentityFixture {
  std::string storage() { return *block_on(settings::get_app_setting(*state->db, "identity.storage")); }
  Json profile() { return block_on(get_profile(*state)); }
  // A first start on a machine whose keychain refuses.
  void start_without_keychain() {
    // The refusal has to be in place before start(): with a keychain that takes writes, a first
    // start makes an identity by itself and ends unlocked, leaving setup_identity nothing to do.
    keychain->refuse_writes = true;
    // An ASSERT in a helper leaves only the helper, so a wrong status is reported but the calling
    // test still runs on.
    ASSERT_EQ(start(), IdentityStatus::needs_setup());
  }
};

}  // namespace

TEST_F(SetupTest, SetupWithPasswordOrNone) {
  start_without_keychain();
  // Seven characters, one below the limit. The length is checked before anything is stored, so no
  // user row appears.
  EXPECT_EQ(error_of(setup_identity(*state, pw("1234567"))), "Use at least 8 characters for the master password");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);

  ::setenv("USERNAME", "  Ada Lovelace ", 1);
  // Eight characters in sixteen bytes: the limit counts characters. This call also takes the
  // display name from USERNAME and trims it, so "  Ada Lovelace " becomes "Ada Lovelace" in the
  // profile.
  EXPECT_EQ(block_on(setup_identity(*state, pw("éééééééé"))), parse_json(R"({"state":"unlocked"})"));
  EXPECT_EQ(storage(), "password");
  auto p = profile();
  EXPECT_EQ(p["displayName"], "Ada Lovelace");
  EXPECT_EQ(p["storage"], "password");
  EXPECT_EQ(p["fingerprint"].get<std::string>().substr(0, 7), "SHA256:");
  EXPECT_EQ(p["signingKey"], to_hex(state->vault->vault_identity()->signing_key.span()));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "identity.key").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 means that only the owner
  // may read or write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Not NeedsSetup any more: the status comes back and nothing is written.
  EXPECT_EQ(block_on(setup_identity(*state, std::nullopt)), parse_json(R"({"state":"unlocked"})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

// A retry after a late failure keeps the one identity, whichever protection it chooses.
TEST_F(SetupTest, RetryAfterLateFailureKeepsOneIdentity) {
  // The protection chosen in the failing attempt, the one chosen in the retry, and the storage
  // expected afterwards. An empty optional means no master password.
  struct Case {
    std::optional<SecretString> first, retry;
    const char* storage;
  };
  // The expected storage follows the retry and never the first attempt: in the third row a
  // password-protected file must end up plain ("file"), in the fourth a plain one must end up
  // protected ("password").
  const Case cases[] = {
      {pw("correct horse"), pw("correct horse"), "password"},
      {pw("correct horse"), pw("battery staple"), "password"},
      {pw("correct horse"), std::nullopt, "file"},
      {std::nullopt, pw("battery staple"), "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    // A first start on an empty folder each time.
    stop();
    // The case before left a key file and an identity here. Without the wipe and the new keychain,
    // start_without_keychain would not report needs_setup.
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) std::filesystem::remove_all(e.path());
    keychain = std::make_shared<MemoryKeychain>();
    start_without_keychain();
    // The personal workspace key cannot be written: open_vault fails after the local user is committed.
    block_on(state->db->execute(
        "CREATE TRIGGER refuse_keys BEFORE INSERT ON team_keys BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    // Only the fact of a failure matters here, so the check is against the text that stands for
    // success and not against the database's own wording.
    EXPECT_NE(error_of(setup_identity(*state, c.first)), "<no error>");
    // The status must stay at needs_setup after the failure, because in the unlocked state
    // setup_identity returns at once and the retry would do nothing.
    EXPECT_EQ(security_status(*state), IdentityStatus::needs_setup());
    // The failed attempt has already recorded its user id. It is kept here to prove that the retry
    // takes up this identity and doesn't make a second one.
    auto user_id = *block_on(settings::get_app_setting(*state->db, "identity.user_id"));

    // The trigger would abort the retry at the same insert, so it goes first.
    block_on(state->db->execute("DROP TRIGGER refuse_keys"));
    EXPECT_EQ(block_on(setup_identity(*state, c.retry)), parse_json(R"({"state":"unlocked"})"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(*block_on(settings::get_app_setting(*state->db, "identity.user_id")), user_id);
    // The id is compared in the settings and in the open vault, since a retry could leave one of
    // them on the old identity and the other on a new one.
    EXPECT_EQ(state->vault->vault_identity()->user_id, user_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM team_keys"), 1);
    EXPECT_EQ(storage(), c.storage);
    // The key file opens with the retry's choice.
    EXPECT_EQ(read_identity_key_file(dir.path, c.retry), state->vault->vault_identity()->secret());
  }
}

// Set-up writes a new identity's key file only where none is; a retry after the user row failed
// keeps the identity whose file it wrote.
TEST_F(SetupTest, SetupNeverWritesOverAnotherKeyFile) {
  start_without_keychain();
  // The text is no valid key file. Its mere presence has to stop the set-up, whatever it holds.
  dir.write("identity.key", "a key that appeared meanwhile");
  EXPECT_EQ(error_of(setup_identity(*state, std::nullopt)),
            (dir.path / "identity.key").string() + " already exists; nothing was written over it");
  EXPECT_EQ(dir.read("identity.key"), "a key that appeared meanwhile");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  // The second half needs a folder without a key file, or it would stop at the same refusal.
  std::filesystem::remove(dir.path / "identity.key");

  // This time the user row fails, which happens after the key file is written. What remains is a
  // file whose identity the database doesn't know.
  block_on(state->db->execute(
      "CREATE TRIGGER refuse_users BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  EXPECT_NE(error_of(setup_identity(*state, std::nullopt)), "<no error>");
  // With the user insert aborted, the file is the one place to learn the new identity's id from.
  const auto written = inspect_identity_key_file(dir.path).user_id;
  ASSERT_TRUE(written);
  block_on(state->db->execute("DROP TRIGGER refuse_users"));
  // The file on disk was written without a password and the retry asks for one, so the same
  // identity has to be written again under the new protection. The two checks below compare its id
  // and its secret.
  EXPECT_EQ(block_on(setup_identity(*state, pw("correct horse"))), parse_json(R"({"state":"unlocked"})"));
  EXPECT_EQ(state->vault->vault_identity()->user_id, *written);
  EXPECT_EQ(read_identity_key_file(dir.path, pw("correct horse")), state->vault->vault_identity()->secret());
}

TEST_F(SetupTest, SetChangeRemoveRoundTrips) {
  // The keychain takes writes here, so the first start creates the identity without any set-up
  // call.
  ASSERT_EQ(start(), IdentityStatus::unlocked());  // keychain identity
  auto user_id = state->vault->vault_identity()->user_id;
  auto entry = "identity:" + user_id;

  // No current password is passed because none is set yet; the new one is still measured first.
  EXPECT_EQ(error_of(set_master_password(*state, std::nullopt, pw("short"))),
            "Use at least 8 characters for the master password");
  auto p = block_on(set_master_password(*state, std::nullopt, pw("first password")));
  EXPECT_EQ(p["storage"], "password");
  EXPECT_FALSE(keychain->value(entry)) << "the keychain entry is removed";
  // A restart drops the opened identity. With password storage the key can't be had without the
  // user, so the vault comes up locked.
  EXPECT_EQ(start(), IdentityStatus::locked());
  EXPECT_EQ(profile()["storage"], "password") << "the profile works while locked";
  // Unlocking is needed before the change below: set_master_password refuses on a locked vault
  // even with the right password.
  block_on(unlock(*state, pw("first password")));

  // Change: the current password is needed and checked before anything is written.
  EXPECT_EQ(error_of(set_master_password(*state, std::nullopt, pw("second password"))),
            "Enter your current master password");
  EXPECT_EQ(error_of(set_master_password(*state, pw("wrong password"), pw("second password"))),
            "Wrong master password");
  block_on(set_master_password(*state, pw("first password"), pw("second password")));
  EXPECT_EQ(start(), IdentityStatus::locked());
  // The change replaces the protection of the same key file, so the old password must stop working
  // after the restart.
  EXPECT_EQ(error_of(unlock(*state, pw("first password"))), "Wrong master password");
  block_on(unlock(*state, pw("second password")));

  // Remove: back to the keychain, the key file goes.
  EXPECT_EQ(error_of(remove_master_password(*state, pw("first password"))), "Wrong master password");
  p = block_on(remove_master_password(*state, pw("second password")));
  EXPECT_EQ(p["storage"], "keychain");
  EXPECT_TRUE(keychain->value(entry));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "identity.key"));
  // The restart proves that the key put back into the keychain is usable, not merely present.
  EXPECT_EQ(start(), IdentityStatus::unlocked());
  // Not protected: nothing to remove.
  EXPECT_EQ(block_on(remove_master_password(*state, pw("whatever")))["storage"], "keychain");
}

TEST_F(SetupTest, RemoveWithRefusingKeychainFallsBackToPlainFile) {
  // The keychain goes on refusing writes through the whole test, so removing the password can't
  // move the key there and has to leave it in the file.
  start_without_keychain();
  block_on(setup_identity(*state, pw("correct horse")));
  auto p = block_on(remove_master_password(*state, pw("correct horse")));
  EXPECT_EQ(p["storage"], "file");
  // The file itself must say that it is unprotected, since the next start opens it without asking
  // for a password.
  EXPECT_EQ(parse_json(dir.read("identity.key"))["protection"], "none");
  EXPECT_EQ(start(), IdentityStatus::unlocked());
}

TEST_F(SetupTest, LockedVaultRefusesAfterThePasswordCheck) {
  start_without_keychain();
  block_on(setup_identity(*state, pw("correct horse")));
  // Kept to show that the refused commands leave the key file as it was, byte for byte.
  auto before = dir.read("identity.key");
  ASSERT_EQ(start(), IdentityStatus::locked());
  // The password is the right one, so the refusal can only come from the locked vault.
  EXPECT_EQ(error_of(set_master_password(*state, pw("correct horse"), pw("new password"))),
            "crypto error: the vault is locked");
  EXPECT_EQ(error_of(remove_master_password(*state, pw("correct horse"))), "crypto error: the vault is locked");
  EXPECT_EQ(dir.read("identity.key"), before);
  EXPECT_EQ(storage(), "password");
}

TEST_F(SetupTest, UpdateProfileRenamesEveryMembership) {
  ASSERT_EQ(start(), IdentityStatus::unlocked());
  auto id = state->vault->vault_identity();
  // Three workspaces with the name 'old', so that one rename has three rows to change.
  for (const char* team : {"T1", "T2", "T3"}) {
    block_on(state->db->execute(
        "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at, "
        "updated_at) VALUES (?, ?, 'old', 'ADMIN', x'00', x'00', 1, 1)",
        std::string(team), id->user_id));
  }
  // Three spaces trim to an empty name, which is refused like a missing one.
  EXPECT_EQ(error_of(update_profile(*state, "   ")), "Display name is required");
  EXPECT_EQ(error_of(update_profile(*state, std::string(65, 'a'))), "Display name is too long (64 characters at most)");
  auto p = block_on(update_profile(*state, "  Grace  "));
  EXPECT_EQ(p["displayName"], "Grace");
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_members WHERE display_name = 'Grace'"), 3);
  const std::string member_ops = "SELECT COUNT(*) FROM operations_log WHERE target_table = 'team_members'";
  // Distinct workspaces are counted: three updates logged under a single workspace would give 1
  // and fail.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT team_id) FROM operations_log WHERE target_table = 'team_members' AND "
                  "action = 'UPDATE'"),
            3)
      << "one signed operation per workspace";
  auto ops = count(member_ops);
  EXPECT_TRUE(state->net.sync->wake.try_take()) << "the sync loop is woken";
  // The same name again changes no member row, and still wakes the loop.
  auto before = count("SELECT MAX(updated_at) FROM team_members");
  // An unchanged newest updated_at and an unchanged number of log rows together show that no
  // member row was written and no operation recorded.
  block_on(update_profile(*state, "Grace"));
  EXPECT_EQ(count("SELECT MAX(updated_at) FROM team_members"), before);
  EXPECT_EQ(count(member_ops), ops);
  EXPECT_TRUE(state->net.sync->wake.try_take());
}
