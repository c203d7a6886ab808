// Reading a private-key file for the credential editor.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/secret.hpp"

namespace spindlecrest {

inline constexpr std::size_t kMaxKeyFileSize = 65'536;

// The file's text exactly as read, once it passes inspect_private_key. The file is opened once and
// must be a regular file; at most kMaxKeyFileSize + 1 bytes are read, so a file that grows while
// read is refused as too large. Blocking: run it on the blocking pool.
// Errors: Io "could not ...: {cause}", Validation "File is too large to be a private key", or the
// inspection's errors.
SecretString load_private_key_file(const std::filesystem::path& path);

}  // namespace spindlecrest
