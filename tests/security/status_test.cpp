// The status forms and the shared rules of the identity commands.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "security/status.hpp"

using namespace spindlecrest;

TEST(Status, JsonAndLogForms) {
  EXPECT_EQ(status_json(IdentityStatus::unlocked()).dump(), R"({"state":"unlocked"})");
  EXPECT_EQ(status_json(IdentityStatus::locked()).dump(), R"({"state":"locked"})");
  EXPECT_EQ(status_json(IdentityStatus::needs_setup()).dump(), R"({"state":"needsSetup"})");
  // Only the error state carries a message field; the other three consist of the state alone.
  EXPECT_EQ(status_json(IdentityStatus::error("x")).dump(), R"({"state":"error","message":"x"})");
  EXPECT_EQ(status_log_form(IdentityStatus::needs_setup()), "NeedsSetup");
  // The log form escapes quotes and backslashes, so the message a "b" \c becomes a \"b\" \\c and
  // its end stays recognisable.
  EXPECT_EQ(status_log_form(IdentityStatus::error(R"(a "b" \c)")), R"(Error { message: "a \"b\" \\c" })");
}

TEST(Rules, MasterPasswordCountsCharacters) {
  EXPECT_THROW(check_master_password("1234567"), AppError);
  // Seven digits and a space make eight: the password is counted as typed, without trimming.
  EXPECT_NO_THROW(check_master_password("1234567 "));
  EXPECT_NO_THROW(check_master_password("éééééééé"));  // 16 bytes, 8 characters
  // Seven characters in 14 bytes. A byte count would let this through.
  EXPECT_THROW(check_master_password("ééééééé"), AppError);
  try {
    check_master_password("");
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Use at least 8 characters for the master password");
  }
}

TEST(Rules, DisplayNames) {
  EXPECT_EQ(clean_display_name("  Ada \n"), "Ada");
  std::string sixty_four;
  // 64 characters in 128 bytes, exactly at the limit, which counts characters as well.
  for (int i = 0; i < 64; ++i) sixty_four += "ü";
  EXPECT_EQ(clean_display_name(sixty_four), sixty_four);
  struct Case {
    // Whitespace alone is trimmed to nothing and reported as missing; 65 letters are one over the
    // limit.
    std::string name, error;
  } refused[] = {{" \t ", "Display name is required"},
                 {std::string(65, 'a'), "Display name is too long (64 characters at most)"}};
  for (const auto& c : refused) {
    try {
      clean_display_name(c.name);
      ADD_FAILURE() << c.name;
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), c.error);
    }
  }
}

TEST(Rules, Fingerprint) {
  auto key = *from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto fp = key_fingerprint(key);
  // 7 characters of "SHA256:", 32 hex digits and the 7 spaces between eight groups of four make
  // 46.
  EXPECT_EQ(fp.size(), 46u);
  // Only the first 16 bytes of the digest are shown, which is 32 hex digits.
  auto digest = to_hex(sha256(key)).substr(0, 32);
  std::string expected = "SHA256:";
  // Group i starts at digit 4 * i, and every group but the first has a space before it.
  for (int i = 0; i < 8; ++i) expected += (i ? " " : "") + digest.substr(i * 4, 4);
  EXPECT_EQ(fp, expected);
}

TEST(Rules, DefaultDisplayName) {
  struct Case {
    const char* username;
    const char* user;
    const char* expected;
  } cases[] = {{"  Ada  ", "bob", "Ada"}, {nullptr, "bob", "bob"}, {nullptr, nullptr, "Me"}, {"  ", "bob", "Me"}};
  for (const auto& c : cases) {
    // A null entry in the table stands for a variable that isn't set at all.
    c.username ? ::setenv("USERNAME", c.username, 1) : ::unsetenv("USERNAME");
    c.user ? ::setenv("USER", c.user, 1) : ::unsetenv("USER");
    EXPECT_EQ(default_display_name(), c.expected);
  }
}
