/*
 * Turns port forwards into JSON text and back, and separately cleans them for use. Reading only
 * checks shape: a kind, ports that fit 16 bits and hosts that are strings, so a forward that
 * parses can still have port 0 or an unusable host. Those rules sit in validate_forward, which the
 * readers here do not call. Shape errors start as JsonShapeError and become AppError Json in the
 * text-level functions.
 */
#include "forwards/forwards.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/text.hpp"

namespace spindlecrest {

namespace {

// The float test must come before is_number, which is true for floats as well; whatever is left at
// the end is reported as a map.
std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_float()) return "floating point";
  if (v.is_number()) return "integer";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

// The unsigned case goes first because is_number_integer also holds for unsigned values, and
// reading a huge one as int64 would turn it negative. 70000 fails in the first branch, -1 in the
// second and 22.0 as a floating point. Port 0 passes here.
std::uint16_t read_port(const Json& v, std::string_view key) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 65535) return static_cast<std::uint16_t>(n);
    throw JsonShapeError(fmt::format("invalid value: integer `{}`, expected u16 for `{}`", n, key));
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
    throw JsonShapeError(fmt::format("invalid value: integer `{}`, expected u16 for `{}`", n, key));
  }
  throw JsonShapeError(fmt::format("invalid type: {}, expected u16 for `{}`", type_name(v), key));
}

std::string read_host(const Json& v, std::string_view key) {
  if (!v.is_string())
    throw JsonShapeError(fmt::format("invalid type: {}, expected a string for `{}`", type_name(v), key));
  return v.get<std::string>();
}

// Explicit ASCII ranges keep the result independent of the locale and refuse the bytes of
// non-ASCII letters. The colon and percent sign admit IPv6 addresses with a zone, such as
// fe80::1%eth0.
bool allowed_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '%' || c == '*';
}

}  // namespace

std::string_view forward_kind_text(ForwardKind kind) {
  switch (kind) {
    case ForwardKind::Local: return "local";
    case ForwardKind::Remote: return "remote";
    case ForwardKind::Dynamic: return "dynamic";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "local";
}

ForwardKind forward_kind_variant(std::string_view text) {
  if (text == "local") return ForwardKind::Local;
  if (text == "remote") return ForwardKind::Remote;
  if (text == "dynamic") return ForwardKind::Dynamic;
  throw JsonShapeError(fmt::format("unknown variant `{}`, expected one of `local`, `remote`, `dynamic`", text));
}

void to_json(Json& j, const PortForward& f) {
  // A destination left over in a dynamic forward is not written, so such a record does not compare
  // equal after a round trip.
  bool dynamic = f.kind == ForwardKind::Dynamic;
  j = Json::object();
  j["kind"] = forward_kind_text(f.kind);
  j["bindHost"] = f.bind_host;
  j["bindPort"] = f.bind_port;
  j["destHost"] = dynamic ? std::string() : f.dest_host;
  j["destPort"] = dynamic ? 0 : f.dest_port;
}

void from_json(const Json& v, PortForward& out) {
  if (!v.is_object()) throw JsonShapeError(fmt::format("invalid type: {}, expected struct PortForward", type_name(v)));
  // Filled apart from the output, so a throw halfway leaves the caller's record untouched. Absent
  // optional keys keep the defaults, while an explicit null is refused as a wrong type.
  PortForward f;
  auto kind = v.find("kind");
  if (kind == v.end()) throw JsonShapeError("missing field `kind`");
  if (!kind->is_string())
    throw JsonShapeError(fmt::format("invalid type: {}, expected variant identifier", type_name(*kind)));
  f.kind = forward_kind_variant(kind->get<std::string>());
  auto bind_port = v.find("bindPort");
  if (bind_port == v.end()) throw JsonShapeError("missing field `bindPort`");
  f.bind_port = read_port(*bind_port, "bindPort");
  if (auto it = v.find("bindHost"); it != v.end()) f.bind_host = read_host(*it, "bindHost");
  if (auto it = v.find("destHost"); it != v.end()) f.dest_host = read_host(*it, "destHost");
  if (auto it = v.find("destPort"); it != v.end()) f.dest_port = read_port(*it, "destPort");
  out = std::move(f);
}

std::string serialize_port_forward(const PortForward& forward) { return Json(forward).dump(); }

PortForward deserialize_port_forward(std::string_view text) {
  Json v = parse_json_strict(text);
  try {
    return v.get<PortForward>();
  } catch (const JsonShapeError& e) {
    throw AppError::json(e.what());
  }
}

std::string serialize_port_forwards(const std::vector<PortForward>& forwards) { return Json(forwards).dump(); }

std::vector<PortForward> deserialize_port_forwards(std::string_view text) {
  Json v = parse_json_strict(text);
  if (!v.is_array()) throw AppError::json(fmt::format("invalid type: {}, expected a sequence", type_name(v)));
  std::vector<PortForward> out;
  out.reserve(v.size());
  try {
    // One bad element fails the whole list; an empty array gives an empty vector.
    for (const auto& item : v) out.push_back(item.get<PortForward>());
  } catch (const JsonShapeError& e) {
    throw AppError::json(e.what());
  }
  return out;
}

// "[::1]" comes back as "::1". Blank input or bare brackets give an empty string rather than an
// error, leaving the caller to decide whether a host is required. A hyphen is fine inside a name
// but not at its start.
std::string check_forward_host(std::string_view host, std::string_view label) {
  std::string_view s = trim_unicode_space(host);
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  if (s.empty()) return {};
  bool ok = s.front() != '-';
  for (char c : s) ok = ok && allowed_host_char(c);
  if (!ok) throw AppError::validation(fmt::format("Invalid {} \"{}\" in a port forward", label, s));
  return std::string(s);
}

PortForward validate_forward(const PortForward& f) {
  if (f.bind_port == 0) throw AppError::validation("Port forwards need a listening port between 1 and 65535");
  // Built from scratch, so a dynamic forward returns with its destination at the defaults,
  // whatever the input held. An empty listening address is accepted for each kind; an empty
  // destination is not.
  PortForward out;
  out.kind = f.kind;
  out.bind_port = f.bind_port;
  out.bind_host = check_forward_host(f.bind_host, "listening address");
  if (f.kind == ForwardKind::Dynamic) return out;
  out.dest_host = check_forward_host(f.dest_host, "destination host");
  if (out.dest_host.empty() || f.dest_port == 0) {
    throw AppError::validation("Port forwards need a destination host and port");
  }
  out.dest_port = f.dest_port;
  return out;
}

}  // namespace spindlecrest
