// The application configuration and its folders.
#pragma once

#include <filesystem>
#include <string_view>

namespace spindlecrest {

inline constexpr std::string_view kProductName = "Spindlecrest";
inline constexpr std::string_view kVersion = "1.1.0";
inline constexpr std::string_view kIdentifier = "com.spindlecrest.app";

// $XDG_DATA_HOME/com.spindlecrest.app (default ~/.local/share/...). Throws std::runtime_error when
// neither the variable nor HOME is set.
std::filesystem::path data_dir();
// $XDG_STATE_HOME/com.spindlecrest.app/logs (default ~/.local/state/...).
std::filesystem::path log_dir();

}  // namespace spindlecrest
