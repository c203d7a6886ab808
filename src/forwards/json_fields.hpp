// Reading the fields of a JSON object that arrives from the page or a file; every failure is a
// JsonShapeError naming the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "forwards/forwards.hpp"

namespace spindlecrest {

// The member, or null when it is missing.
const Json* json_field(const Json& j, const char* key);
[[noreturn]] void json_wrong_type(const char* key, const char* expected);
// Missing: "missing field `{}`"; not a string: "invalid type for `{}`, expected a string".
std::string json_required_string(const Json& j, const char* key);
// Missing and null both give none.
std::optional<std::string> json_optional_string(const Json& j, const char* key);
// A JSON integer within signed 64 bits; a fraction is refused.
std::int64_t json_whole_number(const Json& value, const char* key);
// An array of strings.
std::vector<std::string> json_string_list(const Json& value, const char* key);

}  // namespace spindlecrest
