// Sealing and opening record secrets, key versions, the clock and the locked state.
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "vault/vault.hpp"

using namespace spindlecrest;

namespace {

// The same fill gives an equal key, which lets a test put one key under two workspaces or replace
// it with a known different one.
WorkspaceKey key_of(std::uint8_t fill) {
  WorkspaceKey k;
  std::fill(k.key.bytes.begin(), k.key.bytes.end(), fill);
  return k;
}

// Returns the message of the crypto error that f throws. If f throws nothing, the returned marker
// equals no expected text, so the caller's comparison fails and shows why. Exceptions of other
// types pass through and fail the test.
std::string crypto_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Crypto);
    return e.text();
  }
  return "<no error>";
}

std::string text_of(const SecretBytes& b) { return std::string(b.view()); }

// Each test gets a fresh, unlocked vault. The device name "D" matters later: it is the node in the
// clock values the vault reports.
struct VaultTest : ::testing::Test {
  std::shared_ptr<Vault> vault = new_vault();
  void SetUp() override { vault->unlock_vault(generate_identity("U", "D")); }
};

}  // namespace

TEST(VaultLocked, KeyedOperationsRefuseAndFormatCheckComesFirst) {
  auto v = new_vault();
  EXPECT_FALSE(v->vault_is_unlocked());
  EXPECT_FALSE(v->has_workspace_key("T"));
  EXPECT_EQ(crypto_text([&] { v->vault_identity(); }), "the vault is locked");
  EXPECT_EQ(crypto_text([&] { v->add_workspace_key("T", 1, key_of(1)); }), "the vault is locked");
  EXPECT_EQ(crypto_text([&] { v->set_current_key_version("T", 1); }), "the vault is locked");
  EXPECT_EQ(crypto_text([&] { v->witness_hlc({}); }), "the vault is locked");
  EXPECT_EQ(crypto_text([&] { v->seal_secret("T", "R", bytes_of("x")); }), "the vault is locked");

  // Starts with the valid format byte, so its length alone makes it unrecognized; 17 bytes, tried
  // further down, get past this check.
  std::vector<std::uint8_t> sixteen(16, 1);
  std::vector<std::uint8_t> wrong_format(40, 0);
  wrong_format[0] = 0x02;
  std::vector<std::uint8_t> well_formed(40, 0);
  well_formed[0] = 0x01;
  EXPECT_EQ(crypto_text([&] { v->open_secret("T", "R", sixteen); }), "unrecognized secret format");
  EXPECT_EQ(crypto_text([&] { v->open_secret("T", "R", wrong_format); }), "unrecognized secret format");
  // Format and length are right here, so the call gets as far as the lock check.
  EXPECT_EQ(crypto_text([&] { v->open_secret("T", "R", well_formed); }), "the vault is locked");
  // A failed operation leaves the lock usable.
  EXPECT_FALSE(v->vault_is_unlocked());
}

TEST_F(VaultTest, SealIsBoundToWorkspaceAndRecord) {
  vault->add_workspace_key("T", 1, key_of(7));
  vault->add_workspace_key("T2", 1, key_of(7));  // the same key under another workspace
  auto a = vault->seal_secret("T", "R", bytes_of("hunter2"));
  auto b = vault->seal_secret("T", "R", bytes_of("hunter2"));
  EXPECT_EQ(a.size(), 7 + kSealedOverhead);
  EXPECT_NE(a, b) << "fresh nonce per seal";
  EXPECT_EQ(text_of(vault->open_secret("T", "R", a)), "hunter2");
  EXPECT_EQ(text_of(vault->open_secret("T", "R", b)), "hunter2");
  EXPECT_EQ(crypto_text([&] { vault->open_secret("T", "R2", a); }), "could not decrypt secret");
  // T2 holds the very same key, so this failure can come only from the workspace being bound into
  // the seal.
  EXPECT_EQ(crypto_text([&] { vault->open_secret("T2", "R", a); }), "could not decrypt secret");
  // Starts at 5 because bytes 0 to 4 hold the format and the key version. Changing those leads to
  // other errors, which are tested separately.
  for (std::size_t i = 5; i < a.size(); ++i) {
    auto bad = a;
    bad[i] ^= 0x01;
    EXPECT_EQ(crypto_text([&] { vault->open_secret("T", "R", bad); }), "could not decrypt secret") << i;
  }

  auto empty = vault->seal_secret("T", "R", {});
  // The overhead alone: 1 format byte, 4 version bytes and 28 more for the encryption. The 7 bytes
  // of "hunter2" therefore seal to 40.
  EXPECT_EQ(empty.size(), 33u);
  EXPECT_TRUE(vault->open_secret("T", "R", empty).empty());

  std::vector<std::uint8_t> short17(a.begin(), a.begin() + 17);
  EXPECT_EQ(crypto_text([&] { vault->open_secret("T", "R", short17); }), "could not decrypt secret");
  EXPECT_EQ(crypto_text([&] { vault->seal_secret("none", "R", {}); }), "no key for this workspace");
}

TEST_F(VaultTest, KeyVersionRules) {
  vault->add_workspace_key("T", 3, key_of(3));
  vault->add_workspace_key("T", 7, key_of(7));
  EXPECT_TRUE(vault->has_key_version("T", 3));
  EXPECT_FALSE(vault->has_key_version("T", 4));
  auto highest = vault->seal_secret("T", "R", bytes_of("s"));
  EXPECT_EQ(highest[4], 7) << "no current version: the highest held";
  // Together with byte 4 this fixes the version as a big-endian 32-bit number in bytes 1 to 4. The
  // OR is zero only if all three upper bytes are.
  EXPECT_EQ(highest[1] | highest[2] | highest[3], 0);

  vault->set_current_key_version("T", 3);
  auto v3 = vault->seal_secret("T", "R", bytes_of("s"));
  EXPECT_EQ(v3[4], 3);

  // A current version that is not held is accepted, but sealing then refuses instead of falling
  // back to version 7. Opening is unaffected because it takes the version from the secret itself.
  vault->set_current_key_version("T", 9);
  EXPECT_EQ(crypto_text([&] { vault->seal_secret("T", "R", bytes_of("s")); }),
            "This workspace's newest key hasn't reached this device yet. Sync, then try again.");
  EXPECT_EQ(text_of(vault->open_secret("T", "R", v3)), "s") << "old versions still open";
  EXPECT_EQ(text_of(vault->open_secret("T", "R", highest)), "s");

  // No key at all is held for U, yet naming a current version changes the error from "no key for
  // this workspace" to the advice to sync.
  vault->set_current_key_version("U", 1);
  EXPECT_EQ(crypto_text([&] { vault->seal_secret("U", "R", {}); }),
            "This workspace's newest key hasn't reached this device yet. Sync, then try again.");

  // Only the version byte is altered, from 3 to 5. The key lookup fails before any decryption, so
  // the message can name the version.
  auto missing = v3;
  missing[4] = 5;
  EXPECT_EQ(crypto_text([&] { vault->open_secret("T", "R", missing); }), "missing key version 5 for this workspace");

  // A replaced key: secrets of the first no longer open.
  vault->add_workspace_key("T", 3, key_of(33));
  EXPECT_EQ(crypto_text([&] { vault->open_secret("T", "R", v3); }), "could not decrypt secret");
}

TEST_F(VaultTest, ClockOnlyMovesForward) {
  EXPECT_EQ(vault->current_hlc(), (oplog::Hlc{0, 0, "D"}));
  vault->witness_hlc({100, 5, "other"});
  EXPECT_EQ(vault->current_hlc(), (oplog::Hlc{100, 5, "D"}));
  // Milliseconds are compared before counters, so 99 with counter 50 is older than 100 with
  // counter 5 and is ignored. The node stays "D" whoever was witnessed.
  vault->witness_hlc({99, 50, "other"});
  EXPECT_EQ(vault->current_hlc(), (oplog::Hlc{100, 5, "D"}));
  vault->witness_hlc({100, 6, "other"});
  EXPECT_EQ(vault->current_hlc(), (oplog::Hlc{100, 6, "D"}));
  // The wall clock passed in, 50, is behind the witnessed 100, yet the result must still come
  // after (100, 6). The check leaves open whether the time or the counter moves.
  auto next = vault->next_hlc(50);
  EXPECT_TRUE(next.ms > 100 || (next.ms == 100 && next.counter > 6));
  EXPECT_EQ(next.node, "D");
}

TEST_F(VaultTest, SecondUnlockEmptiesKeysAndResetsClock) {
  vault->add_workspace_key("T", 1, key_of(1));
  vault->witness_hlc({100, 1, "x"});
  // Keeps a reference across the second unlock to show that the vault swaps in a new identity and
  // does not overwrite the old one in place.
  auto first = vault->vault_identity();
  vault->unlock_vault(generate_identity("U2", "D2"));
  EXPECT_FALSE(vault->has_workspace_key("T"));
  EXPECT_EQ(vault->current_hlc(), (oplog::Hlc{0, 0, "D2"}));
  EXPECT_EQ(vault->vault_identity()->user_id, "U2");
  EXPECT_EQ(first->user_id, "U") << "holders keep their reference";
}
