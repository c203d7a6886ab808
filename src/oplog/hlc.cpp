/*
 * Formats, parses and advances hybrid logical clock stamps. The parser is strict about widths and
 * hex case because other code compares stamps as plain text, which matches field order only while
 * the first two parts have a fixed width. tick and witness change the caller's clock in place
 * without locking, so calls on one clock must not overlap.
 */
#include "oplog/hlc.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/app_error.hpp"

namespace spindlecrest::oplog {

namespace {

// The exact width also bounds the value: 4 digits stay below 65536, so the narrowing cast in
// parse_hlc loses nothing.
std::optional<std::uint64_t> lower_hex(std::string_view text, std::size_t width) {
  if (text.size() != width) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// A hyphen is refused here, so a text with a third hyphen fails in parse_hlc.
bool valid_node(std::string_view node) {
  if (node.empty() || node.size() > 64) return false;
  for (char c : node) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string format_hlc(const Hlc& hlc) { return fmt::format("{:012x}-{:04x}-{}", hlc.ms, hlc.counter, hlc.node); }

Hlc parse_hlc(std::string_view text) {
  auto fail = [&] { return AppError::validation(fmt::format("invalid HLC timestamp \"{}\"", text)); };
  auto first = text.find('-');
  if (first == std::string_view::npos) throw fail();
  auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) throw fail();
  std::string_view node = text.substr(second + 1);
  if (!valid_node(node)) throw fail();
  auto ms = lower_hex(text.substr(0, first), 12);
  auto counter = lower_hex(text.substr(first + 1, second - first - 1), 4);
  if (!ms || !counter) throw fail();
  return Hlc{*ms, static_cast<std::uint16_t>(*counter), std::string(node)};
}

Hlc tick(Hlc& clock, std::int64_t now_ms) {
  // Wall time is taken only when strictly ahead: (1000, 3) at 1001 gives (1001, 0), but at 1000 or
  // earlier gives (1000, 4).
  if (now_ms > 0 && static_cast<std::uint64_t>(now_ms) > clock.ms) {
    clock.ms = std::min(static_cast<std::uint64_t>(now_ms), kHlcMaxMs);
    clock.counter = 0;
  } else if (clock.counter == 0xFFFF) {
    // The full counter carries into ms, so (1000, 65535) is followed by (1001, 0), which still
    // sorts later.
    clock.ms += 1;
    clock.counter = 0;
  } else {
    clock.counter += 1;
  }
  return clock;
}

void check_drift(const Hlc& seen, std::int64_t now_ms) {
  // A negative time would wrap to a huge unsigned value and let any stamp pass.
  std::int64_t now = now_ms > 0 ? now_ms : 0;
  if (seen.ms > static_cast<std::uint64_t>(now) + static_cast<std::uint64_t>(kHlcMaxDriftMs)) {
    throw AppError::validation(
        fmt::format("timestamp {} is more than a day ahead of this device's clock", format_hlc(seen)));
  }
}

void witness(Hlc& clock, const Hlc& seen) {
  if (seen.ms > clock.ms || (seen.ms == clock.ms && seen.counter > clock.counter)) {
    clock.ms = seen.ms;
    clock.counter = seen.counter;
  }
}

}  // namespace spindlecrest::oplog
