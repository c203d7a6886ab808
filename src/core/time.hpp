#pragma once

#include <cstdint>

namespace spindlecrest {

// The current time as Unix milliseconds.
std::int64_t now_ms();

}  // namespace spindlecrest
