// Reading a small file that may hold a secret: one non-blocking open (a FIFO or a device is refused,
// never waited on), regular files only, a size cap, and every buffer wiped. And the last step of
// replacing a file whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "core/secret.hpp"

namespace spindlecrest {

struct SmallFileError {
  enum class Step { Open, Metadata, NotRegular, TooLarge, Read } step = Step::Open;
  int err = 0;  // errno for Open, Metadata and Read
};

// The whole file when it is a regular file of at most `max_bytes`; otherwise nullopt and `error`.
std::optional<SecretString> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                            SmallFileError& error);

// fsync of the folder `dir`, so that a rename into it survives a power loss. 0, or the errno.
int sync_folder(const std::filesystem::path& dir);

}  // namespace spindlecrest
