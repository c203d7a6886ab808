// Pairing codes: 12 characters of Crockford's base32 alphabet, shown for 600 s and five tries.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "state/net_state.hpp"

namespace spindlecrest::net {

inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeLength = 12;
inline constexpr std::chrono::seconds kCodeLifetime{600};
inline constexpr std::uint8_t kCodeTries = 5;

// Skips blanks, tabs and hyphens, upper-cases ASCII, reads I and L as 1 and O as 0; none unless
// exactly 12 alphabet characters remain.
std::optional<SecretString> normalize_pairing_code(std::string_view typed);

// The shown code while the offer is unexpired and has tries left; otherwise the offer goes.
// The caller holds the pairing lock; `now` is read from the network state's clock.
std::optional<Json> current_pairing_code(PairingSlot& slot, std::chrono::steady_clock::time_point now);

// A new offer replacing any other; Validation when no node runs. Raises "network-changed".
Task<Json> show_pairing_code(NetState& state);
// Drops the offer, if any; raises "network-changed". Never fails.
void cancel_pairing(NetState& state);

}  // namespace spindlecrest::net
