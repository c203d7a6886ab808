/*
 * Maps a role to its text and back; the JSON reader uses the same parser, so both accept the same
 * spellings.
 */
#include "db/role.hpp"

namespace spindlecrest {

std::string_view role_text(Role role) {
  switch (role) {
    case Role::Reader: return "READER";
    case Role::Editor: return "EDITOR";
    case Role::Admin: return "ADMIN";
  }
  return "READER";
}

std::optional<Role> parse_role(std::string_view text) {
  if (text == "READER") return Role::Reader;
  if (text == "EDITOR") return Role::Editor;
  if (text == "ADMIN") return Role::Admin;
  return std::nullopt;
}

void from_json(const Json& json, Role& role) {
  // JSON that isn't a string counts as no role, and the throw leaves `role` unchanged.
  auto parsed = json.is_string() ? parse_role(json.get_ref<const std::string&>()) : std::nullopt;
  if (!parsed) throw JsonShapeError("expected \"READER\", \"EDITOR\" or \"ADMIN\"");
  role = *parsed;
}

}  // namespace spindlecrest
