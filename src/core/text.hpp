// Unicode white space in UTF-8 text: the one trim and detect rule of every unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace spindlecrest {

// The White_Space code points: U+0009..U+000D, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c);

// `text` without white space at either end. Bytes that are not valid UTF-8 are kept.
std::string_view trim_unicode_space(std::string_view text);
inline std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// The first white-space code point of `text`: its byte position (npos when none) and length.
struct SpaceAt {
  std::size_t pos;
  std::size_t len;
};
SpaceAt find_unicode_space(std::string_view text);

// Whether any code point of `text` is white space.
bool has_unicode_space(std::string_view text);

// The full Unicode lower-case mapping (root locale), as UTF-8 and as code points. ASCII text takes
// a fast path; bytes that are not valid UTF-8 become U+FFFD.
std::string unicode_lower(std::string_view text);
std::u32string unicode_lower_code_points(std::string_view text);

}  // namespace spindlecrest

namespace spindlecrest {

// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD; valid text comes back unchanged.
std::string replace_invalid_utf8(std::string_view text);

// ASCII letters lowered, every other byte as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An optional "+" or "-", then only decimal digits, within signed 64 bits.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace spindlecrest
