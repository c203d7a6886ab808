// A folder of the test's own under the system's temporary folder, readable by the owner only and
// removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sc_test {

// A file's bytes ("" when it cannot be read), and a file written anew with `bytes`.
std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, std::string_view bytes);

class TempDir {
 public:
  // "<temporary folder>/<prefix>-XXXXXX".
  explicit TempDir(std::string_view prefix = "sc");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  operator const std::filesystem::path&() const { return path; }
  std::string string() const { return path.string(); }
  const char* c_str() const { return path.c_str(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path / name; }
  std::string read(const std::filesystem::path& name) const { return read_text(path / name); }
  void write(const std::filesystem::path& name, std::string_view bytes) const { write_text(path / name, bytes); }

  std::filesystem::path path;
};

}  // namespace sc_test
