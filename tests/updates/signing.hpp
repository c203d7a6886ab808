// Release signing for the update tests: keys and signatures made by the minisign CLI.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "crypto/crypto.hpp"
#include "support/temp_dir.hpp"

namespace sc_test {

inline std::string base64(const std::string& bytes) { return spindlecrest::to_base64(spindlecrest::bytes_of(bytes)); }

inline void run(const std::string& cmd) {
  if (std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A key pair without a password in a folder of its own.
class SigningKey {
 public:
  SigningKey() { run("minisign -G -W -p '" + pub().string() + "' -s '" + sec().string() + "'"); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path pub() const { return dir_ / "key.pub"; }

  // The build-setting form: base64 of the whole public-key file.
  std::string pub_base64() const { return base64(read_text(pub())); }

  // The .minisig text of `file`; `legacy` makes the old "Ed" form.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& comment = "release") const {
    auto sig = dir_ / "out.minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec().string() + "' -m '" + file.string() +
        "' -x '" + sig.string() + "' -t '" + comment + "'");
    return read_text(sig);
  }
  std::string sign_bytes(const std::string& bytes, bool legacy = false) const {
    auto f = dir_ / "payload";
    write_text(f, bytes);
    return sign(f, legacy);
  }

 private:
  std::filesystem::path sec() const { return dir_ / "key.sec"; }
  TempDir dir_{"sc-sign"};
};

}  // namespace sc_test
