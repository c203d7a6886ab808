// Roles as the access rules compare them: READER < EDITOR < ADMIN.
#pragma once

#include <optional>
#include <string_view>

namespace spindlecrest::oplog {

enum class Role { Reader, Editor, Admin };

// Exactly "READER", "EDITOR" or "ADMIN"; anything else is none.
inline std::optional<Role> parse_role(std::string_view text) {
  if (text == "READER") return Role::Reader;
  if (text == "EDITOR") return Role::Editor;
  if (text == "ADMIN") return Role::Admin;
  return std::nullopt;
}

}  // namespace spindlecrest::oplog
