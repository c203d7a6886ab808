// One program per data folder: an exclusive lock on a file inside it, held while the object lives.
// The setup step takes it for the rest of the process.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace spindlecrest {

inline constexpr std::string_view kLockFile = "spindlecrest.lock";

class DataFolderLock {
 public:
  // Locks `dir`/spindlecrest.lock, made owner-only when missing. While another process holds it,
  // AppError Io "Spindlecrest is already running with this data folder"; other failures are Io too.
  static std::unique_ptr<DataFolderLock> acquire(const std::filesystem::path& dir);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace spindlecrest
