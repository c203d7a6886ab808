/*
 * Looks up members of a JSON object and converts them with strict type checks, without coercing
 * one type to another. The typed readers go through json_field, or take a value the caller found
 * with it, and report a mismatch through json_wrong_type.
 */
#include "forwards/json_fields.hpp"

#include <fmt/format.h>

#include <limits>

namespace spindlecrest {

// The pointer refers into the given object and lasts only as long as that stays alive and
// unchanged.
const Json* json_field(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

void json_wrong_type(const char* key, const char* expected) {
  throw JsonShapeError(fmt::format("invalid type for `{}`, expected {}", key, expected));
}

std::string json_required_string(const Json& j, const char* key) {
  const Json* v = json_field(j, key);
  if (v == nullptr) throw JsonShapeError(fmt::format("missing field `{}`", key));
  // Null lands here as a wrong type, unlike in json_optional_string. The call does not return, so
  // the read below is sure to see a string.
  if (!v->is_string()) json_wrong_type(key, "a string");
  return v->get<std::string>();
}

std::optional<std::string> json_optional_string(const Json& j, const char* key) {
  const Json* v = json_field(j, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) json_wrong_type(key, "a string");
  return v->get<std::string>();
}

std::int64_t json_whole_number(const Json& v, const char* key) {
  if (v.is_number_unsigned()) {
    // Checked before the cast: 9223372036854775807 passes, and one more would wrap to a negative
    // number.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw JsonShapeError(fmt::format("invalid value for `{}`, expected i64", key));
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (!v.is_number_integer()) json_wrong_type(key, "i64");
  return v.get<std::int64_t>();
}

std::vector<std::string> json_string_list(const Json& v, const char* key) {
  if (!v.is_array()) json_wrong_type(key, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) json_wrong_type(key, "a sequence of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace spindlecrest
