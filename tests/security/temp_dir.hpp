// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/ulid.hpp"

namespace spindlecrest::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // The new ULID keeps folders of tests running side by side apart.
    path = std::filesystem::temp_directory_path() / ("sc-" + new_ulid_string());
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  ~TempDir() {
    // With an error code remove_all reports a failure there and doesn't throw out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string read(const std::string& name) const {
    // A missing file reads as an empty string.
    std::ifstream in(path / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text can be read back at
    // once.
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

}  // namespace spindlecrest::testing
