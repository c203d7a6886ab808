// The hybrid logical clock: timestamps "<12 hex ms>-<4 hex counter>-<node>" that sort as text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace spindlecrest::oplog {

// The largest ms that 12 hex digits hold.
inline constexpr std::uint64_t kHlcMaxMs = (std::uint64_t{1} << 48) - 1;
// How far ahead of this device's clock a remote timestamp may be.
inline constexpr std::int64_t kHlcMaxDriftMs = 86'400'000;

struct Hlc {
  std::uint64_t ms = 0;
  std::uint16_t counter = 0;
  std::string node;

  // Orders as the text form does: ms, counter, then node byte-wise.
  auto operator<=>(const Hlc&) const = default;
  bool operator==(const Hlc&) const = default;
};

std::string format_hlc(const Hlc& hlc);
// Fails with Validation "invalid HLC timestamp \"<text>\"".
Hlc parse_hlc(std::string_view text);

// Advances `clock` for one new timestamp at wall time `now_ms` and returns it.
Hlc tick(Hlc& clock, std::int64_t now_ms);
// Fails with Validation "timestamp <text> is more than a day ahead of this device's clock".
void check_drift(const Hlc& seen, std::int64_t now_ms);
// Raises (ms, counter) of `clock` to `seen` when `seen` is later; the node stays.
void witness(Hlc& clock, const Hlc& seen);

}  // namespace spindlecrest::oplog
