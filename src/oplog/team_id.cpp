/*
 * Makes and parses the team ids of shared workspaces. The tag is a hash of the founder's key, so
 * the id is bound to that key and anyone holding the key can compute the tag again to compare.
 */
#include "oplog/team_id.hpp"

#include <vector>

#include "core/hex.hpp"
#include "core/ulid.hpp"
#include "crypto/crypto.hpp"

namespace spindlecrest::oplog {

std::string founder_tag(std::span<const std::uint8_t> key) {
  std::vector<std::uint8_t> input(kFounderTagLabel.begin(), kFounderTagLabel.end());
  // Ends the label, so no label's bytes can run on into the key.
  input.push_back(0);
  input.insert(input.end(), key.begin(), key.end());
  auto digest = sha256(input);
  return to_hex(std::span<const std::uint8_t>(digest.data(), 16));
}

std::string new_team_id(std::span<const std::uint8_t> key) { return new_ulid_string() + "." + founder_tag(key); }

std::optional<std::string> founder_tag_of_team(std::string_view team_id) {
  auto dot = team_id.find('.');
  // A second "." would land in the tag and fail the digit check below.
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view tag = team_id.substr(dot + 1);
  if (tag.size() != 32) return std::nullopt;
  for (char c : tag) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(tag);
}

}  // namespace spindlecrest::oplog
