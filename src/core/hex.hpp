// Lower-case hex out, either case in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spindlecrest {

std::string to_hex(std::span<const std::uint8_t> bytes);
inline std::string to_hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
std::string to_hex_upper(std::span<const std::uint8_t> bytes);

// 0..15 for a hex digit of either case, else -1.
int hex_digit_value(char c);

// Nothing when the text has odd length or a character that is not a hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// Decodes into `out` (exactly text.size()/2 bytes); false on a bad digit or length.
bool from_hex_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace spindlecrest
