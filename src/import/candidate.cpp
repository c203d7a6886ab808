/*
 * Converts import candidates to and from JSON and builds the text by which two connections count
 * as the same. Reading checks the mandatory keys first, then hands the notes and port forwards to
 * read_common_fields, which another reader can call on a candidate it filled itself.
 */
#include "import/candidate.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "forwards/json_fields.hpp"

namespace spindlecrest {

namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void to_json(Json& j, const ImportCandidate& c) {
  j = Json::object();
  j["name"] = c.name;
  j["host"] = c.host;
  j["port"] = c.port;
  j["username"] = opt_json(c.username);
  j["tags"] = c.tags;
  j["identityFile"] = opt_json(c.identity_file);
  j["proxyJump"] = opt_json(c.proxy_jump);
  j["notes"] = c.notes;
  j["portForwards"] = c.port_forwards;
  j["duplicateOf"] = opt_json(c.duplicate_of);
}

void from_json(const Json& j, ImportCandidate& c) {
  if (!j.is_object()) throw JsonShapeError("invalid type, expected struct ImportCandidate");
  // The reset matters because read_common_fields appends forwards and leaves absent values alone,
  // so a reused object would otherwise keep old data.
  c = ImportCandidate{};
  c.name = json_required_string(j, "name");
  c.host = json_required_string(j, "host");
  const Json* port = json_field(j, "port");
  if (port == nullptr) throw JsonShapeError("missing field `port`");
  c.port = json_whole_number(*port, "port");
  const Json* tags = json_field(j, "tags");
  if (tags == nullptr) throw JsonShapeError("missing field `tags`");
  c.tags = json_string_list(*tags, "tags");
  c.username = json_optional_string(j, "username");
  c.identity_file = json_optional_string(j, "identityFile");
  c.proxy_jump = json_optional_string(j, "proxyJump");
  c.duplicate_of = json_optional_string(j, "duplicateOf");
  read_common_fields(j, c);
}

void read_common_fields(const Json& j, ImportCandidate& c) {
  if (const Json* notes = json_field(j, "notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) json_wrong_type("notes", "a string");
    c.notes = notes->get<std::string>();
  }
  if (const Json* forwards = json_field(j, "portForwards"); forwards != nullptr && !forwards->is_null()) {
    if (!forwards->is_array()) json_wrong_type("portForwards", "a sequence");
    // One forward that does not convert throws out of the loop and ends the whole read; forwards
    // already appended stay in the candidate.
    for (const auto& f : *forwards) c.port_forwards.push_back(f.get<PortForward>());
  }
}

std::string duplicate_key(std::string_view host, std::int64_t port, const std::optional<std::string>& username) {
  // Host "Web.Example", port 22 and user "Root" give "web.example|22|root"; without a user the
  // text ends in the bar, "web.example|22|".
  return fmt::format("{}|{}|{}", unicode_lower(host), port, username ? unicode_lower(*username) : std::string());
}

}  // namespace spindlecrest
