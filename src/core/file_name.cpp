/*
 * Turns a failed UTF-8 check on a path into a Validation error with fixed text.
 */
#include "core/file_name.hpp"

#include <string>

#include "core/app_error.hpp"
#include "core/utf8.hpp"

namespace spindlecrest {

void require_utf8_file_name(std::string_view path) {
  if (!is_valid_utf8(path)) throw AppError::validation(std::string(kNotUtf8FileName));
}

}  // namespace spindlecrest
