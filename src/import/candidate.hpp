// The proposed connection that every import reader produces and the import step consumes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "forwards/forwards.hpp"

namespace spindlecrest {

struct ImportCandidate {
  std::string name;
  std::string host;
  std::int64_t port = 22;  // as read; not range-checked
  std::optional<std::string> username;
  std::vector<std::string> tags;  // tag texts: "key:value" or a bare value
  std::optional<std::string> identity_file;
  std::optional<std::string> proxy_jump;
  std::string notes;
  std::vector<PortForward> port_forwards;
  std::optional<std::string> duplicate_of;
};

// All ten keys in order, null for a missing value.
void to_json(Json& j, const ImportCandidate& candidate);
// The request form: name, host, port (a whole number) and tags required; the rest may be missing
// or null. Throws JsonShapeError.
void from_json(const Json& j, ImportCandidate& candidate);

// `notes` and `portForwards`, missing or null meaning none; shared with the export reader.
void read_common_fields(const Json& j, ImportCandidate& candidate);

// "{host}|{port}|{username}", host and user lower-cased; no user and an empty one are the same.
std::string duplicate_key(std::string_view host, std::int64_t port, const std::optional<std::string>& username);

}  // namespace spindlecrest
