// A temporary folder served by sftp-server over a pipe pair, plain or behind a fault stream.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "ssh/sftp/client.hpp"
#include "ssh_sftp/sftp_server.hpp"
#include "support/temp_dir.hpp"

namespace sc_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spindlecrest::block_on;
using spindlecrest::ssh::sftp::SftpClient;

inline void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The failure `f()` ends with, of type E.
template <class E = spindlecrest::ssh::sftp::SftpError, class F>
E failure(F f) {
  try {
    block_on(f());
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  if constexpr (std::is_same_v<E, spindlecrest::AppError>) {
    return spindlecrest::AppError::io("none");
  } else {
    return E(E::Protocol, "none");
  }
}

class SftpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(sc_test::kSftpServer)) GTEST_SKIP() << "openssh-sftp-server is not installed";
  }
  void TearDown() override { client.reset(); }

  std::shared_ptr<SftpClient> start(std::unique_ptr<spindlecrest::ssh::sftp::ByteStream> stream,
                                    std::chrono::milliseconds timeout = 10s) {
    return block_on(SftpClient::start(std::move(stream), timeout));
  }
  std::shared_ptr<SftpClient> start_plain() { return start(std::make_unique<sc_test::SftpServerStream>(dir)); }
  // A client behind a fault stream; `fault` points at it for the test to set.
  std::shared_ptr<SftpClient> start_faulty(sc_test::FaultStream*& fault) {
    auto stream = std::make_unique<sc_test::FaultStream>(std::make_unique<sc_test::SftpServerStream>(dir));
    fault = stream.get();
    return start(std::move(stream));
  }

  TempDir dir{"sc-sftp"};
  std::shared_ptr<SftpClient> client;
};

}  // namespace sc_test
