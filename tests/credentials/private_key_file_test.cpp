#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/app_error.hpp"
#include "credentials/keygen.hpp"
#include "credentials/private_key_file.hpp"

using namespace spindlecrest;

namespace {

std::string error_of(const std::filesystem::path& p) {
  try {
    load_private_key_file(p);
  } catch (const AppError& e) {
    return e.display();
  }
  return "(no error)";
}

TEST(KeyFile, SizeLimitIsOnWhatIsRead) {
  sc_test::TempDir dir;
  const std::string key = sc_test::make_key(dir, "id", "ed25519", "", "c");
  const auto at_limit = dir / "at_limit";
  sc_test::write_text(at_limit, key + std::string(kMaxKeyFileSize - key.size(), '\n'));
  EXPECT_EQ(load_private_key_file(at_limit).size(), kMaxKeyFileSize);
  const auto over = dir / "over";
  sc_test::write_text(over, key + std::string(kMaxKeyFileSize + 1 - key.size(), '\n'));
  EXPECT_EQ(error_of(over), "File is too large to be a private key");
}

TEST(KeyFile, TextComesBackExactlyAsRead) {
  sc_test::TempDir dir;
  std::string crlf;
  for (char ch : sc_test::make_key(dir, "id", "ed25519", "", "c")) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  crlf = "\r\n" + crlf + "  ";
  sc_test::write_text(dir / "crlf", crlf);
  EXPECT_EQ(load_private_key_file(dir / "crlf").str(), crlf);
}

TEST(KeyFile, RefusalsNeverBlock) {
  sc_test::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: reading it would wait for ever
  sc_test::write_text(dir / "latin1", "-----BEGIN PRIVATE KEY-----\n\xE9\n-----END PRIVATE KEY-----\n");
  sc_test::write_text(dir / "pub", "ssh-ed25519 AAAA c\n");
  struct Case {
    std::string name;
    std::string display;
  } cases[] = {
      {"missing", "io error: could not open the key file: No such file or directory"},
      {"fifo", "io error: could not read the key file: not a regular file"},
      {".", "io error: could not read the key file: not a regular file"},
      {"latin1", "io error: could not read the key file: it is not valid UTF-8 text"},
      {"pub", "Not a recognized private key (expected a \"-----BEGIN \xE2\x80\xA6 PRIVATE KEY-----\" block)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(dir / c.name), c.display) << c.name;
  EXPECT_EQ(error_of("/dev/zero"), "io error: could not read the key file: not a regular file");
}

}  // namespace
