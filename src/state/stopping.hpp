// How a shell stops when asked to (SIGTERM, SIGINT): it takes no new call, answering it with
// kStoppingText, and lets the running ones answer for up to kAnswerGrace before its loop ends and
// the exit routine runs.
#pragma once

#include <chrono>
#include <string_view>

namespace spindlecrest {

inline constexpr std::chrono::seconds kAnswerGrace{10};
inline constexpr std::string_view kStoppingText = "the program is stopping";

}  // namespace spindlecrest
