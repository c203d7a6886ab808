// One port forward specification: its record, JSON form and validation. Used by the connection
// editor, the sessions and the import alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace spindlecrest {

enum class ForwardKind : std::uint8_t { Local = 0, Remote = 1, Dynamic = 2 };

struct PortForward {
  ForwardKind kind = ForwardKind::Local;
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string dest_host;
  std::uint16_t dest_port = 0;

  bool operator==(const PortForward&) const = default;
};

std::string_view forward_kind_text(ForwardKind kind);
// Exactly "local", "remote" or "dynamic"; anything else throws JsonShapeError naming the three.
ForwardKind forward_kind_variant(std::string_view text);

// The object with all five keys in order; a dynamic forward has an empty destination.
void to_json(Json& j, const PortForward& forward);
// Requires "kind" (checked first) and "bindPort"; other keys are ignored. Throws JsonShapeError.
void from_json(const Json& j, PortForward& forward);

// Compact JSON text of one record, and its reader (a repeated key is an error). Failures: AppError Json.
std::string serialize_port_forward(const PortForward& forward);
PortForward deserialize_port_forward(std::string_view text);

// A JSON array of records, as stored on a connection. The reader is strict: AppError Json.
std::string serialize_port_forwards(const std::vector<PortForward>& forwards);
std::vector<PortForward> deserialize_port_forwards(std::string_view text);

// The cleaned forward, or AppError Validation with a message for the user.
PortForward validate_forward(const PortForward& forward);
// The host rule of validate_forward: trimmed, brackets stripped, allowed characters only.
std::string check_forward_host(std::string_view host, std::string_view label);

}  // namespace spindlecrest
