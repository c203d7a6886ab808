/*
 * Keeps a second process out of a data folder by holding an exclusive flock on a file in it for as
 * long as the returned object lives.
 */
#include "app/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "state/paths.hpp"

namespace spindlecrest {

std::unique_ptr<DataFolderLock> DataFolderLock::acquire(const std::filesystem::path& dir) {
  const auto path = dir / kLockFile;
  // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
  // hold the lock after the process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw AppError::io(fmt::format("could not open {}: {}", path.string(), std::strerror(errno)));
  // The lock belongs to this open file: it ends with the process, however that ends.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno before the message is built.
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK)
      throw AppError::io(fmt::format("{} is already running with this data folder", kProductName));
    throw AppError::io(fmt::format("could not lock {}: {}", path.string(), std::strerror(err)));
  }
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

DataFolderLock::~DataFolderLock() { ::close(fd_); }

}  // namespace spindlecrest
