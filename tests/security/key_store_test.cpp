// The key store's own rules over the in-memory keychain.
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "security/key_store.hpp"
#include "support/temp_dir.hpp"

using namespace spindlecrest;
using sc_test::TempDir;

namespace {
// One byte value repeated gives a secret whose hex form is easy to predict, and two different fill
// values give two different secrets.
IdentitySecret secret_of(std::uint8_t fill) {
  IdentitySecret s;
  s.bytes.fill(fill);
  return s;
}
// Returns the text of the AppError that f throws and checks on the way that its kind is Crypto.
// Other exceptions pass through and fail the test.
std::string crypto_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Crypto);
    return e.text();
  }
  return "<no error>";
}
}  // namespace

TEST(KeyStore, StoreLoadDelete) {
  // The test shares this keychain with the store, so it can inspect or replace entries without
  // going through the store's own methods.
  auto fake = std::make_shared<MemoryKeychain>();
  KeyStore store(fake);
  EXPECT_FALSE(store.load("U")) << "no entry is not an error";
  store.store("U", secret_of(0xAB));
  // The entry is lower-case hex text, here "ab" repeated, under the name "identity:" plus the user
  // id.
  EXPECT_EQ(fake->value("identity:U"), to_hex(secret_of(0xAB).span()));
  EXPECT_EQ(store.load("U"), secret_of(0xAB));
  store.delete_entry("U");
  EXPECT_FALSE(store.load("U"));
  store.delete_entry("U");  // missing: still no error

  // Spaces and line ends around the hex text are ignored on load.
  fake->put("identity:U", "  " + to_hex_upper(secret_of(1).span()) + "\n");
  EXPECT_EQ(store.load("U"), secret_of(1));
  // Three digits don't make whole bytes. This has to be an error, because an empty result would
  // read as "no key stored".
  fake->put("identity:U", "abc");
  EXPECT_EQ(crypto_text([&] { store.load("U"); }), "corrupt key in the OS keychain");
}

// Only identity entries of a ULID count; an unreachable keychain lists none.
TEST(KeyStore, IdentityEntries) {
  auto fake = std::make_shared<MemoryKeychain>();
  KeyStore store(fake);
  EXPECT_TRUE(store.identity_entries().empty());
  const std::string a = "01HZZZZZZZZZZZZZZZZZZZZZZA", b = "01HZZZZZZZZZZZZZZZZZZZZZZB";
  // Dropped are the legacy key, an empty id, a path-like id, an id one character too long and a
  // foreign prefix. The two good ones go in as b, a and come back as a, b.
  for (const auto& name : {"identity:" + b, "identity:" + a, std::string(kLegacyVaultKeyEntry),
                           std::string("identity:"), std::string("identity:../x"), "identity:" + a + "x", "other:" + a})
    fake->put(name, "value");
  EXPECT_EQ(store.identity_entries(), (std::vector<std::string>{"identity:" + a, "identity:" + b}));
  fake->unavailable = true;
  EXPECT_TRUE(store.identity_entries().empty());
}

TEST(KeyStore, Failures) {
  auto fake = std::make_shared<MemoryKeychain>();
  KeyStore store(fake);
  fake->forget_writes = true;
  // The keychain reports success but keeps nothing, which store can only notice by looking at the
  // entry after writing it.
  EXPECT_EQ(crypto_text([&] { store.store("U", secret_of(1)); }), "the OS keychain didn't keep the key");
  fake->forget_writes = false;
  fake->refuse_writes = true;
  // The backend's own reason follows the fixed prefix, so the user learns why the keychain failed.
  EXPECT_EQ(crypto_text([&] { store.store("U", secret_of(1)); }),
            "OS keychain unavailable: the keychain refused the write");
  fake->refuse_writes = false;
  fake->unavailable = true;
  // Loading throws when the keychain can't be reached, to keep that apart from a missing entry.
  // Deleting and the legacy lookup stay quiet in the same state.
  EXPECT_EQ(crypto_text([&] { store.load("U"); }), "OS keychain unavailable: no keychain");
  EXPECT_NO_THROW(store.delete_entry("U"));
  EXPECT_FALSE(store.legacy_key());
}

TEST(KeyStore, LegacyVaultKey) {
  TempDir dir;
  auto fake = std::make_shared<MemoryKeychain>();
  KeyStore store(fake);
  // 64 hex digits, the text form of a 32-byte key.
  const std::string key_hex(64, '7');
  EXPECT_FALSE(legacy_vault_key(store, dir.path));
  dir.write("vault.key", "\n " + key_hex + " \n");
  auto from_file = legacy_vault_key(store, dir.path);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(to_hex(from_file->span()), key_hex);

  // The file with the sevens is still there, so getting the other key shows which source wins.
  fake->put("local-vault-key", std::string(64, 'a'));
  EXPECT_EQ(to_hex(legacy_vault_key(store, dir.path)->span()), std::string(64, 'a')) << "keychain first";
  // One digit short, so it can't be decoded. The valid file stays unused: a keychain entry that
  // exists decides the result even when it is bad.
  fake->put("local-vault-key", std::string(63, 'a'));
  EXPECT_FALSE(legacy_vault_key(store, dir.path)) << "a bad keychain text is not followed by the file";
}
