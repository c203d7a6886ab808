// ULIDs: 48-bit milliseconds and 80 random bits, as 26 Crockford base32 characters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace spindlecrest {

struct Ulid {
  std::array<std::uint8_t, 16> bytes{};

  std::uint64_t timestamp_ms() const;
  std::string to_string() const;
  auto operator<=>(const Ulid&) const = default;
};

// A new ULID for the current time; ids made in the same millisecond by one process increase.
Ulid new_ulid();
// Text form of new_ulid().
std::string new_ulid_string();
// Reads 26 Crockford base32 characters (either case; I, L and O read as 1, 1, 0). Nothing when malformed.
std::optional<Ulid> parse_ulid(std::string_view text);
bool is_ulid(std::string_view text);

}  // namespace spindlecrest
