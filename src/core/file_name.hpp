// File names that go to the page: UTF-8 text, or refused with one text.
#pragma once

#include <string_view>

namespace spindlecrest {

inline constexpr std::string_view kNotUtf8FileName = "This file name is not valid UTF-8; rename the file and try again";

// Throws AppError Validation kNotUtf8FileName unless `path` is valid UTF-8. A path handed to the page
// passes here: with a character replaced it would name another file.
void require_utf8_file_name(std::string_view path);

}  // namespace spindlecrest
