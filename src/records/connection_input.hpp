// What the connection editor sends, and its normalised form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "forwards/forwards.hpp"

namespace spindlecrest {

struct ConnectionInput {
  std::optional<std::string> team_id;
  std::string name;
  std::string host;
  std::optional<std::int64_t> port;
  std::optional<std::string> username;
  std::optional<std::string> credential_id;
  std::optional<std::string> jump_host_id;
  std::string notes;
  std::optional<std::vector<PortForward>> port_forwards;
  std::optional<std::vector<std::string>> tag_ids;
};

struct NormalisedConnection {
  std::string name;
  std::string host;
  std::int64_t port = 22;
  std::optional<std::string> username;
  std::string notes;
  std::optional<std::string> port_forwards;  // compact JSON array text, when forwards were given
};

// Trims, applies defaults and validates the forwards. AppError Validation or Json; no database.
NormalisedConnection normalise_connection_input(const ConnectionInput& input);

// Reads the editor's object: unknown keys ignored, a missing or mistyped key throws JsonShapeError.
void from_json(const Json& j, ConnectionInput& input);

}  // namespace spindlecrest
