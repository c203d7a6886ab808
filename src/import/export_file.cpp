/*
 * Writes candidates as the JSON export document and reads such a document back into candidates.
 * The reader checks the outer object before it converts the connections one by one, and turns
 * shape errors into a validation error with a common prefix. One malformed connection therefore
 * rejects the document, and no partial list is returned.
 */
#include "import/export_file.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "forwards/json_fields.hpp"

namespace spindlecrest {

namespace {

constexpr std::string_view kFormat = "spindlecrest-export";

[[noreturn]] void shape(const std::string& why) { throw JsonShapeError(why); }

// Like json_field, with null read as missing.
const Json* given(const Json& j, const char* key) {
  const Json* v = json_field(j, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Only name and host must be present. The other values may be absent or null, and a missing port
// keeps the candidate's default of 22.
ImportCandidate exported_connection(const Json& j) {
  if (!j.is_object()) shape("invalid type for a connection, expected an object");
  ImportCandidate c;
  c.name = json_required_string(j, "name");
  c.host = json_required_string(j, "host");
  if (const Json* port = given(j, "port")) c.port = json_whole_number(*port, "port");
  c.username = json_optional_string(j, "username");
  if (const Json* tags = given(j, "tags")) c.tags = json_string_list(*tags, "tags");
  c.proxy_jump = json_optional_string(j, "jumpHost");
  read_common_fields(j, c);
  return c;
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string write_export_file(const std::vector<ImportCandidate>& connections, std::int64_t exported_at) {
  Json file = Json::object();
  file["format"] = kFormat;
  file["version"] = 1;
  file["exportedAt"] = exported_at;
  Json list = Json::array();
  for (const auto& c : connections) {
    Json j = Json::object();
    j["name"] = c.name;
    j["host"] = c.host;
    j["port"] = c.port;
    j["username"] = opt_json(c.username);
    j["tags"] = c.tags;
    j["notes"] = c.notes;
    j["jumpHost"] = opt_json(c.proxy_jump);
    // The key is left out for an empty list; read_common_fields takes its absence as no forwards.
    if (!c.port_forwards.empty()) j["portForwards"] = c.port_forwards;
    list.push_back(std::move(j));
  }
  file["connections"] = std::move(list);
  // The `replace` handler writes U+FFFD for bytes that are not valid UTF-8, where the library's
  // default would throw and lose the whole export.
  return file.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::vector<ImportCandidate> read_export_file(std::string_view text) {
  const std::string prefix = "Not a Spindlecrest export file";
  Json doc;
  try {
    doc = parse_json(text);
  } catch (const AppError& e) {
    throw AppError::validation(fmt::format("{}: {}", prefix, e.text()));
  }
  std::vector<ImportCandidate> out;
  try {
    if (!doc.is_object()) shape("invalid type, expected an export object");
    // Presence is tested first because `[]` on a non-const Json object adds a null entry for a
    // missing key, which would then be reported as a wrong type.
    for (const char* key : {"format", "version", "exportedAt", "connections"}) {
      if (!doc.contains(key)) shape(fmt::format("missing field `{}`", key));
    }
    if (!doc["format"].is_string()) shape("invalid type for `format`, expected a string");
    // Another program's tag gives the bare prefix with no detail, unlike the shape errors caught
    // below.
    if (doc["format"].get<std::string>() != kFormat) throw AppError::validation(prefix);
    if (!doc["version"].is_number()) shape("invalid type for `version`, expected a number");
    if (!doc["exportedAt"].is_number()) shape("invalid type for `exportedAt`, expected a number");
    const Json& connections = doc["connections"];
    if (!connections.is_array()) shape("invalid type for `connections`, expected a sequence");
    out.reserve(connections.size());
    for (const auto& c : connections) out.push_back(exported_connection(c));
  } catch (const JsonShapeError& e) {
    throw AppError::validation(fmt::format("{}: {}", prefix, e.what()));
  }
  return out;
}

}  // namespace spindlecrest
