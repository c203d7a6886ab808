// What a caught exception says for the log.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace spindlecrest {

// An AppError's debug form, another exception's what(), or `otherwise` for anything else.
std::string describe_exception(const std::exception_ptr& error, std::string_view otherwise);

}  // namespace spindlecrest
