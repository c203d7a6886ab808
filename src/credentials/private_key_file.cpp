#include "credentials/private_key_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/app_error.hpp"
#include "core/small_file.hpp"
#include "core/utf8.hpp"
#include "credentials/private_key.hpp"

namespace spindlecrest {

namespace {

AppError io_failure(std::string_view what, int err) { return AppError::wrap(ErrorKind::Io, what, std::strerror(err)); }

AppError too_large() { return AppError::validation("File is too large to be a private key"); }

}  // namespace

SecretString load_private_key_file(const std::filesystem::path& path) {
  using Step = SmallFileError::Step;
  SmallFileError error;
  auto text = read_small_file(path, kMaxKeyFileSize, error);
  if (!text) {
    switch (error.step) {
      case Step::Open: throw io_failure("could not open the key file", error.err);
      case Step::Metadata: throw io_failure("could not read the key file's metadata", error.err);
      case Step::NotRegular: throw AppError::io("could not read the key file: not a regular file");
      case Step::TooLarge: throw too_large();
      case Step::Read: throw io_failure("could not read the key file", error.err);
    }
  }
  if (!is_valid_utf8(text->view())) throw AppError::io("could not read the key file: it is not valid UTF-8 text");
  inspect_private_key(text->view());
  return std::move(*text);
}

}  // namespace spindlecrest
