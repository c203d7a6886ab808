// A member's role in a workspace and its stored and wire text.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace spindlecrest {

enum class Role { Reader, Editor, Admin };

// "READER", "EDITOR", "ADMIN".
std::string_view role_text(Role role);
// Exactly one of the three texts (case included); anything else is no role.
std::optional<Role> parse_role(std::string_view text);
// Reads exactly one of the three texts; anything else throws, so a command refuses the argument.
void from_json(const Json& json, Role& role);

}  // namespace spindlecrest
