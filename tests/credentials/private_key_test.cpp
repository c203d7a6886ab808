#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "credentials/keygen.hpp"
#include "credentials/private_key.hpp"

using namespace spindlecrest;
using sc_test::keygen;
using sc_test::make_key;
using sc_test::read_text;

namespace {

const std::string kNotAKey =
    "Not a recognized private key (expected a \"-----BEGIN \xE2\x80\xA6 PRIVATE KEY-----\" block)";

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// "type base64" of a public-key line, without its comment.
std::string without_comment(const std::string& line) {
  auto first = line.find(' ');
  auto second = line.find(' ', first + 1);
  return line.substr(0, second);
}

std::string field(const std::string& line, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = line.find(' ', start) + 1;
  return line.substr(start, line.find(' ', start) - start);
}

std::string error_of(const std::string& text) {
  try {
    inspect_private_key(text);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Validation);
    return e.display();
  }
  return "(no error)";
}

struct Keys : ::testing::Test {
  static inline sc_test::TempDir* dir = nullptr;
  static void SetUpTestSuite() { dir = new sc_test::TempDir(); }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
};

TEST_F(Keys, OpenSshKeysMatchSshKeygen) {
  struct Case {
    const char* type;
    std::vector<std::string> extra;
    const char* prefix;
  } cases[] = {
      {"ed25519", {}, "ssh-ed25519 "},
      {"rsa", {"-b", "1024"}, "ssh-rsa "},
      {"ecdsa", {"-b", "256"}, "ecdsa-sha2-nistp256 "},
      {"ecdsa", {"-b", "384"}, "ecdsa-sha2-nistp384 "},
      {"ecdsa", {"-b", "521"}, "ecdsa-sha2-nistp521 "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string name = "plain" + std::to_string(n++);
    const std::string text = make_key(*dir, name, c.type, "", "alice@laptop", c.extra);
    const auto info = inspect_private_key(text);
    const std::string path = (*dir / name).string();
    EXPECT_EQ(*info.public_key, first_line(keygen(*dir, {"-y", "-f", path})));
    EXPECT_TRUE(info.public_key->starts_with(c.prefix));
    EXPECT_TRUE(info.public_key->ends_with(" alice@laptop"));
    EXPECT_EQ(*info.fingerprint, field(keygen(*dir, {"-l", "-E", "sha256", "-f", path}), 1));
    EXPECT_EQ(info.fingerprint->size(), 50u);
    EXPECT_FALSE(info.encrypted);
  }
}

TEST_F(Keys, CommentThatIsNotUtf8IsShownWithReplacements) {
  const std::string text = make_key(*dir, "latin1", "ed25519", "", "caf\xE9 \xFF\xFEok");
  const auto info = inspect_private_key(text);
  const std::string path = (*dir / "latin1").string();
  EXPECT_EQ(without_comment(*info.public_key), without_comment(first_line(keygen(*dir, {"-y", "-f", path}))));
  EXPECT_TRUE(info.public_key->ends_with(" caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBDok")) << *info.public_key;
  EXPECT_EQ(*info.fingerprint, field(keygen(*dir, {"-l", "-E", "sha256", "-f", path}), 1));
}

TEST_F(Keys, KeyWithoutCommentHasTwoFields) {
  const auto info = inspect_private_key(make_key(*dir, "nocomment", "ed25519", "", ""));
  EXPECT_EQ(*info.public_key, without_comment(*info.public_key));
}

TEST_F(Keys, EncryptedWithEveryCipherKeepsPublicKeyWithoutPassphrase) {
  const std::string plain_text = make_key(*dir, "base", "ed25519", "", "bob@desk");
  const auto plain = inspect_private_key(plain_text);
  const auto ciphers = {"3des-cbc",
                        "aes128-cbc",
                        "aes192-cbc",
                        "aes256-cbc",
                        "aes128-ctr",
                        "aes192-ctr",
                        "aes256-ctr",
                        "aes128-gcm@openssh.com",
                        "aes256-gcm@openssh.com",
                        "chacha20-poly1305@openssh.com"};
  int n = 0;
  for (const char* cipher : ciphers) {
    SCOPED_TRACE(cipher);
    const auto path = *dir / ("enc" + std::to_string(n++));
    sc_test::write_text(path, plain_text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    keygen(*dir, {"-q", "-p", "-P", "", "-N", "correct horse", "-Z", cipher, "-a", "1", "-f", path.string()});
    const auto info = inspect_private_key(read_text(path));
    EXPECT_EQ(*info.public_key, without_comment(*plain.public_key));
    EXPECT_EQ(*info.fingerprint, *plain.fingerprint);
    EXPECT_TRUE(info.encrypted);
  }
  // RSA and ECDSA under the default cipher too.
  for (const char* type : {"rsa", "ecdsa"}) {
    const std::string name = std::string("enc-") + type;
    const auto info = inspect_private_key(make_key(*dir, name, type, "correct horse", "c", {"-a", "1"}));
    const auto pub = read_text(*dir / (name + ".pub"));
    EXPECT_EQ(*info.public_key, without_comment(first_line(pub)));
    EXPECT_TRUE(info.encrypted);
  }
}

TEST_F(Keys, PemKeysAreRecognisedWithoutParsing) {
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::string> extra;
    const char* passphrase;
    const char* begin;
    bool encrypted;
  } cases[] = {
      {"pkcs1", "rsa", {"-b", "1024", "-m", "PEM"}, "", "-----BEGIN RSA PRIVATE KEY-----", false},
      {"pkcs1-enc", "rsa", {"-b", "1024", "-m", "PEM"}, "secret5", "-----BEGIN RSA PRIVATE KEY-----", true},
      {"sec1", "ecdsa", {"-m", "PEM"}, "", "-----BEGIN EC PRIVATE KEY-----", false},
      {"pkcs8", "ecdsa", {"-m", "PKCS8"}, "", "-----BEGIN PRIVATE KEY-----", false},
      {"pkcs8-enc", "ecdsa", {"-m", "PKCS8"}, "secret5", "-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = make_key(*dir, c.name, c.type, c.passphrase, "x", c.extra);
    ASSERT_EQ(first_line(text), c.begin);
    const auto info = inspect_private_key("\n\n" + text + "\n  \n");
    EXPECT_FALSE(info.public_key);
    EXPECT_FALSE(info.fingerprint);
    EXPECT_EQ(info.encrypted, c.encrypted);
  }
}

TEST_F(Keys, TextThatIsNoPrivateKeyIsRefused) {
  make_key(*dir, "ca", "ed25519", "", "ca");
  make_key(*dir, "user", "ed25519", "", "user");
  keygen(*dir, {"-q", "-s", (*dir / "ca").string(), "-I", "id", "-n", "me", (*dir / "user.pub").string()});
  const std::string pem = read_text(*dir / "pkcs1");
  std::string cut = pem;
  for (auto pos = cut.find("KEY-----"); pos != std::string::npos; pos = cut.find("KEY-----", pos)) {
    cut.erase(pos + 4, 1);  // "KEY----": markers cut short of the five dashes
  }
  const std::string cases[] = {
      read_text(*dir / "user.pub"), read_text(*dir / "user-cert.pub"), "", "  \n\t ", cut, "hello",
  };
  for (const auto& text : cases) EXPECT_EQ(error_of(text), kNotAKey) << text;
}

TEST_F(Keys, DamagedOpenSshKeysFailWithTheirCause) {
  const std::string text = make_key(*dir, "damage", "ed25519", "", "d");
  const std::string prefix = "Invalid OpenSSH private key: ";
  auto lines = [&] {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto eol = text.find('\n', pos);
      out.push_back(text.substr(pos, eol - pos));
      pos = eol + 1;
    }
    return out;
  }();
  ASSERT_GE(lines.size(), 4u);
  auto join = [](const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l + "\n";
    return s;
  };

  std::string bad_char = text;
  bad_char[lines[0].size() + 10] = '!';
  // Valid UTF-8, not ASCII: two bytes that libsodium would read as two digits.
  std::string past_ascii = text;
  past_ascii.replace(lines[0].size() + 10, 2, "\u00e9");
  std::string body;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) body += lines[i];
  std::vector<std::string> truncated{lines.front(), body.substr(0, 100), lines.back()};
  std::string magic = text;
  magic[lines[0].size() + 1] = 'c';  // "b3Bl..." -> "c3Bl...": another magic
  std::string wrong_label = "-----BEGIN RSA PRIVATE KEY-----\n" + text;
  std::string no_end = text.substr(0, text.find("-----END"));

  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {bad_char, "the key body is not valid base64"},
      {past_ascii, "the key body is not valid base64"},
      {join(truncated), "truncated"},
      {magic, "missing the openssh-key-v1 magic"},
      {wrong_label, "the begin line is not that of an OpenSSH private key"},
      {no_end, "missing the end line"},
  };
  for (const auto& c : cases) {
    const auto err = error_of(c.text);
    EXPECT_TRUE(err.starts_with(prefix + c.why)) << err;
  }
}

TEST_F(Keys, SurroundingTextAndWindowsLineEndingsAreAccepted) {
  const std::string text = make_key(*dir, "crlf", "ed25519", "", "w");
  std::string crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  const auto plain = inspect_private_key(text);
  for (const auto& variant : {crlf, "\n\n  " + text + "\n\n", "Key for prod:\n" + text + "trailer\n"}) {
    EXPECT_EQ(*inspect_private_key(variant).fingerprint, *plain.fingerprint);
  }
}

}  // namespace
