// RFC 4648 base32 without padding: lower case out, either case in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spindlecrest {

std::string to_base32(std::span<const std::uint8_t> bytes);
// Nothing for a character outside the alphabet, padding, or set bits after the last byte.
std::optional<std::vector<std::uint8_t>> from_base32(std::string_view text);

}  // namespace spindlecrest
