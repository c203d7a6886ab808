// Team ids of shared workspaces: a ULID, ".", and the founder tag of the founder's signing key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace spindlecrest::oplog {

inline constexpr std::string_view kFounderTagLabel = "spindlecrest/team-founder/v1";

// First 16 bytes of SHA-256(label, 0, key) as 32 lower-case hex digits.
std::string founder_tag(std::span<const std::uint8_t> ed25519_public_key);
std::string new_team_id(std::span<const std::uint8_t> founder_ed25519_public_key);
// The 32 lower-case hex digits after the first "."; nothing for a plain (personal) id.
std::optional<std::string> founder_tag_of_team(std::string_view team_id);
inline bool is_shared_team(std::string_view team_id) { return founder_tag_of_team(team_id).has_value(); }

}  // namespace spindlecrest::oplog
