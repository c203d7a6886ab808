#include "credentials/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/app_error.hpp"
#include "credentials/private_key.hpp"
#include "core/utf8.hpp"

namespace spindlecrest {

namespace {

AppError io_failure(std::string_view what, int err) {
  return AppError::wrap(ErrorKind::Io, what, std::strerror(err));
}

AppError too_large() { return AppError::validation("File is too large to be a private key"); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

SecretString load_private_key_file(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO is not waited on before it is refused.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) throw io_failure("could not open the key file", errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw io_failure("could not read the key file's metadata", errno);
  if (!S_ISREG(st.st_mode)) throw AppError::io("could not read the key file: not a regular file");
  if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) throw too_large();

  std::string text;
  text.reserve(kMaxKeyFileSize + 1);
  char chunk[4096];
  while (text.size() <= kMaxKeyFileSize) {
    const std::size_t want = std::min(sizeof chunk, kMaxKeyFileSize + 1 - text.size());
    const ssize_t n = ::read(f.fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      wipe(chunk, sizeof chunk);
      wipe(text.data(), text.capacity());
      throw io_failure("could not read the key file", err);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  wipe(chunk, sizeof chunk);
  SecretString out(std::move(text));
  if (out.size() > kMaxKeyFileSize) throw too_large();
  if (!is_valid_utf8(out.view())) throw AppError::io("could not read the key file: it is not valid UTF-8 text");
  inspect_private_key(out.view());
  return out;
}

}  // namespace spindlecrest
