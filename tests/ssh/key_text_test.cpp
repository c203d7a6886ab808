/*
 * Checks the parser of one-line SSH public keys against ssh-keygen's own listing of fresh keys,
 * and against a table of refusal texts. Key files live in a temporary directory, so the first test
 * needs a working ssh-keygen. Refusals go through one helper that turns the thrown error into its
 * display text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/app_error.hpp"
#include "credentials/keygen.hpp"
#include "crypto/crypto.hpp"
#include "ssh/key_text.hpp"

using namespace spindlecrest;

namespace {

// Returns "accepted" when nothing is thrown, so a missing refusal shows up as a plain text
// mismatch.
std::string refusal(std::string_view text) {
  try {
    parse_public_key_text(text);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Validation);
    return e.display();
  }
  return "accepted";
}

}  // namespace

TEST(KeyText, TypeLineAndFingerprintMatchSshKeygen) {
  sc_test::TempDir dir;
  for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
    sc_test::make_key(dir, type, type, "", "user@box");
    const std::string pub = sc_test::read_text(dir / (type + ".pub"));
    const std::string listed = sc_test::keygen(dir, {"-lf", (dir / (type + ".pub")).string()});
    std::istringstream fields(listed);  // "256 SHA256:... user@box (ED25519)"
    std::string bits, fingerprint;
    fields >> bits >> fingerprint;

    // The spaces in front and the second newline have to be trimmed and the comment dropped, or
    // the line would differ from the file's text up to " user@box".
    auto key = parse_public_key_text("  " + pub + "\n");
    EXPECT_EQ(key.fingerprint, fingerprint) << type;
    EXPECT_EQ(key.line, pub.substr(0, pub.find(" user@box"))) << type;
    EXPECT_EQ(key.key_type, pub.substr(0, pub.find(' '))) << type;
    EXPECT_FALSE(key.is_certificate());
    // Built from the blob alone, the line and fingerprint must come out the same, so neither may
    // depend on the pasted text.
    auto again = public_key_from_blob(key.blob);
    EXPECT_EQ(again.line, key.line);
    EXPECT_EQ(again.fingerprint, key.fingerprint);
  }
}

TEST(KeyText, Refusals) {
  const std::string ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDw66wHt5fiOiw9E67Oc5sM4wPYKLq+DI7C5zG0cXp4p";
  const std::string rsa_name_ed_data = "ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIDw66wHt5fiOiw9E67Oc5sM4wPYKLq+DI7C5zG0cXp4p";
  // The ed25519 blob with its 32-byte key cut to 31.
  std::vector<std::uint8_t> short_blob =
      *from_base64("AAAAC3NzaC1lZDI1NTE5AAAAIDw66wHt5fiOiw9E67Oc5sM4wPYKLq+DI7C5zG0cXp4p");
  // The type name takes 4 + 11 bytes, so the key's length field sits at offsets 15 to 18 and this
  // is its low byte. Lowering it together with the pop keeps the blob's framing consistent, so the
  // refusal is about the key's size and not a cut-off field.
  short_blob[18] = 31;
  short_blob.pop_back();
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "the text is empty"},
      {"  \n", "the text is empty"},
      {"ssh-foo AAAA", "unknown key type"},
      {"rsa AAAA", "unknown key type"},
      {"ssh-ed25519", "the key data is missing"},
      {"ssh-ed25519 AAAA$$$$", "malformed base64"},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDw66wHt5fiOiw9E67Oc5sM4wPYKLq+DI7C5zG0cXp4", "malformed base64"},
      {rsa_name_ed_data, "the key data does not match its type"},
      {"ssh-ed25519 " + to_base64(short_blob), "the key data does not match its type"},
      {"ssh-ed25519 AAAA", "the key data does not match its type"},
      {std::string(70000, 'a'), "the text is too long"},
  };
  // Only 80 characters are printed because one row holds 70000.
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.text), std::string("Not a valid SSH public key: ") + c.why) << c.text.substr(0, 80);
  EXPECT_EQ(parse_public_key_text(ed + " any comment at all").line, ed);
}
