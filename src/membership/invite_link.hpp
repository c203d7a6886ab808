// Invite links: the text an admin hands out and the reader of a pasted one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/role.hpp"

namespace spindlecrest::membership {

struct InviteLink {
  std::string team_id;
  std::string invite_id;
  std::string secret;
  std::optional<Role> role;
  std::optional<std::int64_t> expires_at;
  std::string team_name;
  std::string from;  // the inviter's display name
  std::string peer;  // the inviting device's share address
};
// Keeps [A-Za-z0-9-._~]; every other UTF-8 byte becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// "spindlecrest://invite?v=1&team=..&id=..&secret=..[&role=..][&exp=..]&name=..&from=..&peer=.."
std::string invite_link_text(const InviteLink& link);

// A pasted link (white space, angle brackets or quotes around it allowed; the bare query too).
// Keys are taken as written, values percent-decoded; "v" and unknown keys are ignored. Every
// failure is the one Validation "That isn't a Spindlecrest invite. ...".
InviteLink parse_invite_link(std::string_view text);

}  // namespace spindlecrest::membership
