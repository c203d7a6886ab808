/*
 * Proves that an update is accepted only with a minisign signature made by the expected key over
 * exactly those bytes. SigningKey runs the real minisign command to make key pairs and signatures,
 * so the parsers meet text the tool itself wrote. File bytes go through hash_of into a FileHash,
 * the base64 settings go through the two parse functions, and verify_minisign joins the three.
 * Refusals arrive as AppError, and the tests compare exact texts, so rewording a message breaks
 * them.
 */
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "crypto/crypto.hpp"
#include "updates/minisign.hpp"
#include "updates/signing.hpp"

using namespace spindlecrest;
using namespace spindlecrest::updates;

namespace {

FileHash hash_of(const std::string& bytes) {
  FileHasher h;
  // In two pieces, as a download arrives.
  auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  h.update({p, bytes.size() / 2});
  // The second size is found by subtraction so an odd length loses no byte: 7 bytes are hashed as
  // 3 and then 4.
  h.update({p + bytes.size() / 2, bytes.size() - bytes.size() / 2});
  return h.finish();
}

// Replaces the trusted comment line of a .minisig text.
std::string with_comment(std::string sig, const std::string& comment) {
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line. The 18 is the length of the searched text, newline included, so start is the first
  // character of the comment.
  auto start = sig.find("\ntrusted comment: ") + 18;
  auto end = sig.find('\n', start);
  return sig.replace(start, end - start, comment);
}

}  // namespace

TEST(Minisign, OnlyTheGenuineSignatureVerifies) {
  sc_test::SigningKey key;
  sc_test::SigningKey stranger;
  const std::string file = "release bytes\n" + std::string(100000, 'x');
  std::string tampered = file;
  // One flipped bit keeps the length the same, so only the content can give the change away.
  tampered[5] ^= 1;
  const auto good = key.sign_bytes(file);
  const auto pub = parse_minisign_key_base64(key.pub_base64());

  struct Case {
    std::string name;
    std::string content;
    std::string signature_base64;
    std::string error;  // empty: verifies
  } cases[] = {
      {"good", file, sc_test::base64(good), ""},
      {"one byte changed", tampered, sc_test::base64(good), "the signature does not match the file"},
      {"a stranger's key", file, sc_test::base64(stranger.sign_bytes(file)), "the signature was made with another key"},
      {"altered trusted comment", file, sc_test::base64(with_comment(good, "release 2")),
       "the trusted comment's signature does not verify"},
      {"legacy form", file, sc_test::base64(key.sign_bytes(file, /*legacy=*/true)),
       "legacy signatures are not accepted"},
      {"bad base64", file, "not*base64", "malformed signature"},
      {"base64 of nothing like a signature", file, sc_test::base64("untrusted comment: x\n"), "malformed signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing sits inside the try as well, because the malformed rows may be refused before
    // verification is reached.
    try {
      verify_minisign(pub, parse_minisign_signature_base64(c.signature_base64), hash_of(c.content));
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_EQ(c.error, "") << "verified";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Crypto);
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(Minisign, ReadsTheKeySettingAndRefusesOtherText) {
  sc_test::SigningKey key;
  const auto setting = key.pub_base64();
  // The tool writes the key id in its comment without leading zeros, so the text is at most 152.
  EXPECT_LE(setting.size(), 152u);
  // Base64 gives 4 characters for every 3 bytes, so 128 stands for at least 94 bytes of key file.
  EXPECT_GE(setting.size(), 128u);
  auto pub = parse_minisign_key_base64(setting);
  // The key line alone reads the same.
  auto raw = *from_base64(setting);
  std::string decoded(raw.begin(), raw.end());
  // Cuts off the comment line, leaving what follows the first newline.
  auto key_line = decoded.substr(decoded.find('\n') + 1);
  EXPECT_EQ(parse_minisign_key(key_line).key_id, pub.key_id);
  for (const std::string& bad :
       {std::string(""), std::string("%%%"), sc_test::base64("untrusted comment: x\nRWQ=\n")}) {
    EXPECT_THROW(parse_minisign_key_base64(bad), AppError) << bad;
  }
}

// libsodium would read any byte from 0x80 up as "/": a key line holding one is not the key.
TEST(Minisign, AKeyLineWithABytePastAsciiIsRefused) {
  const std::string line = "RWTbGM4ZVgmjCi9vHrwpNoPkCfOXbDa1ulz/Jwu14WbO5ez5bRQ/iWzS";
  // The unaltered line must parse first, or the refusals below would prove nothing about the
  // altered byte.
  ASSERT_NO_THROW(parse_minisign_key(line));
  for (const char* past : {"\x80", "\xE1", "\xFF"}) {
    std::string altered = line;
    // The byte replaces a real "/", so a decoder that read it as "/" would return the original key
    // and the test would notice.
    altered[line.find('/')] = *past;
    try {
      parse_minisign_key(altered);
      // The unary plus turns the byte into an int, so it prints as a number.
      ADD_FAILURE() << "read with byte " << +static_cast<unsigned char>(*past);
    } catch (const AppError& e) {
      EXPECT_EQ(e.text(), "malformed public key");
    }
  }
}
