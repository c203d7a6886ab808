/*
 * Converts bytes to hex text and back. Both encoders share one routine and differ only in the
 * digit table they pass; from_hex sizes a buffer and leaves the digits to from_hex_into.
 */
#include "core/hex.hpp"

namespace spindlecrest {

namespace {
std::string encode(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first: 0xa5 becomes "a5".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}
}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789abcdef"); }
std::string to_hex_upper(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789ABCDEF"); }

bool from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  // Checked before the first write; empty text with an empty `out` succeeds.
  if (text.size() % 2 != 0 || out.size() != text.size() / 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    // Bytes decoded before the bad digit stay in `out`, so its content means nothing after false.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!from_hex_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace spindlecrest
