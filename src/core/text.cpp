/*
 * Handles white space, lower case, invalid UTF-8 and decimal numbers in UTF-8 text. The trimming
 * and searching functions share one decoder and return positions or views into the caller's text,
 * so that text must outlive a trimmed view. Lower-casing handles pure ASCII directly and passes
 * the rest through ICU's UTF-16 strings.
 */
#include "core/text.hpp"

#include <cstdint>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/utf8.hpp"

namespace spindlecrest {

namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;  // 0 when the bytes at the position are not a valid sequence
};

// Needs i < s.size(). Continuation bytes are bounds-checked before they are read, so a sequence
// cut off by the end yields len 0. The minimum for each length rejects overlong forms: C2 A0 gives
// 0xA0 with len 2, but C0 A0 would give 0x20, below 0x80, and is refused.
Decoded decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  std::uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    char32_t cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return cp >= 0x80 ? Decoded{cp, 2} : Decoded{0, 0};
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return cp >= 0x800 ? Decoded{cp, 3} : Decoded{0, 0};
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t cp =
        (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return cp >= 0x10000 && cp <= 0x10FFFF ? Decoded{cp, 4} : Decoded{0, 0};
  }
  return {0, 0};
}

// Length of the white-space code point ending at byte `end` (exclusive), or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Walks back over continuation bytes to the lead byte, at most four bytes in all. For E3 80 80
  // it stops at len 3 and decodes 0x3000. The decoded length must equal the distance walked, so a
  // space followed by a stray 80 does not count.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t start = end - len;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) continue;
    auto d = decode_at(s, start);
    return d.len == len && is_unicode_space(d.cp) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    // An invalid byte ends the trimming and stays in the result.
    if (d.len == 0 || !is_unicode_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

SpaceAt find_unicode_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    if (d.len == 0) {
      // Skips one byte only, so a valid space right after an invalid byte is still found.
      ++i;
      continue;
    }
    if (is_unicode_space(d.cp)) return {i, d.len};
    i += d.len;
  }
  return {std::string_view::npos, 0};
}

bool has_unicode_space(std::string_view text) { return find_unicode_space(text).pos != std::string_view::npos; }

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

icu::UnicodeString lowered(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language settings; under Turkish
  // rules, for example, "I" would not become "i".
  u.toLower(icu::Locale::getRoot());
  return u;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.reserve(text.size());
    for (char c : text) out.push_back(ascii_lower(c));
    return out;
  }
  lowered(text).toUTF8String(out);
  return out;
}

std::u32string unicode_lower_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (char c : text) out.push_back(static_cast<char32_t>(ascii_lower(c)));
    return out;
  }
  const auto u = lowered(text);
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // A code point above 0xFFFF takes two UTF-16 units, so the index advances by 2 for it.
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace spindlecrest

namespace spindlecrest {

std::string replace_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))).toUTF8String(out);
  return out;
}

// Accepts one optional sign followed by digits alone: an empty text, a lone sign or any space
// gives nullopt, while leading zeros are fine.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so that the minimum value fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const int d = ch - '0';
    // Tests before multiplying, as signed overflow is undefined. With v at -922337203685477580, a
    // digit 8 passes and lands exactly on the minimum; for a digit 9 the bound is
    // -922337203685477579, so it is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is out
    // of range.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace spindlecrest
