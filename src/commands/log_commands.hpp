#pragma once

#include <string_view>

namespace spindlecrest {

class Shell;

// Writes a front-end line under the target "ui": at most 2000 characters, with line breaks and
// other control characters escaped; "error" and "warn" choose those levels, anything else is Info.
void log_message(std::string_view level, std::string_view message);

// Creates the log folder when missing and opens it with the system's file browser.
void open_logs_folder(Shell& shell);

}  // namespace spindlecrest
