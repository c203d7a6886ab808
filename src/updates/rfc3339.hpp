// RFC 3339 date-times ("2024-05-01T12:30:00.25+02:00") as Unix milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace spindlecrest::updates {

// The date's whole seconds since 1970 times 1000 plus its fraction in whole milliseconds (digits
// beyond the third are dropped). Nothing unless `text` is a full RFC 3339 date-time with an offset.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace spindlecrest::updates
