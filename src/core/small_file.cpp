/*
 * Reads a size-limited file into wiped storage, and flushes a folder to disk. The checks run on
 * the open descriptor rather than the path, so the file inspected is the file read. Fd closes the
 * descriptor on each return path.
 */
#include "core/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace spindlecrest {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<SecretString> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                            SmallFileError& error) {
  using Step = SmallFileError::Step;
  auto fail = [&](Step step, int err) {
    error = SmallFileError{step, err};
    return std::nullopt;
  };
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return fail(Step::Open, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(Step::Metadata, errno);
  if (!S_ISREG(st.st_mode)) return fail(Step::NotRegular, 0);
  if (st.st_size > static_cast<off_t>(max_bytes)) return fail(Step::TooLarge, 0);

  // Reserved once, so the text never moves and leaves an unwiped copy behind.
  std::string text;
  text.reserve(max_bytes + 1);
  char chunk[4096];
  while (text.size() <= max_bytes) {
    // Asks for at most one byte past the cap, to catch a file that grew after fstat. With
    // max_bytes 4096, full reads ask for 4096 and then 1; a byte from the second makes the size
    // 4097, which is refused below.
    const std::size_t want = std::min(sizeof chunk, max_bytes + 1 - text.size());
    const ssize_t n = ::read(f.fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the wipes, so nothing they do can change it.
      const int err = errno;
      wipe(chunk, sizeof chunk);
      wipe(text.data(), text.capacity());
      return fail(Step::Read, err);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  wipe(chunk, sizeof chunk);
  SecretString out(std::move(text));
  if (out.size() > max_bytes) return fail(Step::TooLarge, 0);
  return out;
}

int sync_folder(const std::filesystem::path& dir) {
  Fd f{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) return errno;
  return ::fsync(f.fd) == 0 ? 0 : errno;
}

}  // namespace spindlecrest
