// The files an Include names, and reading outside files with bounds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/small_file.hpp"

namespace spindlecrest {

// Bytes of a file, or the reason it could not be read ("No such file or directory",
// "not a regular file", "larger than 4 MiB", ...).
struct FileRead {
  std::optional<std::string> bytes;
  std::string error;
};

inline constexpr std::size_t kMaxConfigFileBytes = 4u << 20;

// Only a regular file of at most 4 MiB is read, opened without blocking (read_small_file).
FileRead read_regular_file(const std::string& path);
// "not a regular file", "larger than 4 MiB", or the system's text.
std::string file_error_text(const SmallFileError& error);

enum class EntryKind { File, Folder, Other };
struct FolderEntry {
  std::string name;
  EntryKind kind;  // after following symbolic links; a broken link is Other
};

// What the configuration reader needs of the file system; tests and fuzzers may stand in for it.
class ConfigFiles {
 public:
  virtual ~ConfigFiles() = default;
  // Up to `limit` entries of a folder ("." and ".." left out) in any order, or none when it cannot
  // be listed. `truncated` is set when the folder holds more.
  virtual std::optional<std::vector<FolderEntry>> list(const std::string& folder, std::size_t limit,
                                                       bool& truncated) = 0;
  virtual FileRead read(const std::string& path) = 0;
  // The kind of what a path names (links followed), or none when nothing is there.
  virtual std::optional<EntryKind> kind(const std::string& path) = 0;
};

// The real file system.
class DiskConfigFiles final : public ConfigFiles {
 public:
  std::optional<std::vector<FolderEntry>> list(const std::string& folder, std::size_t limit, bool& truncated) override;
  FileRead read(const std::string& path) override { return read_regular_file(path); }
  std::optional<EntryKind> kind(const std::string& path) override;
};

// Limits of one preview's Include reading, shared by every nested read.
struct IncludeBudget {
  static constexpr std::size_t kMaxEntriesPerArgument = 10'000;
  static constexpr std::size_t kMaxReads = 1'000;
  std::size_t reads = 0;
  bool stopped = false;  // a limit was reached: no further Include is followed
};

// A leading "~/" joined onto the home folder when it is known; anything else unchanged.
std::string expand_tilde(const std::string& path, const std::optional<std::string>& home);

// The paths of one Include argument, relative ones under `base`. Without wildcards the path
// alone (it may not exist); with them, the regular files that glob(3) would name, in byte order.
// Listing more than the entry limit stops the budget.
std::vector<std::string> expand_include(const std::string& argument, const std::string& base,
                                        const std::optional<std::string>& home, ConfigFiles& files,
                                        IncludeBudget& budget);

}  // namespace spindlecrest
