#include "records/connection_input.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/text.hpp"

namespace spindlecrest {

namespace {

const Json* field(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

[[noreturn]] void wrong_type(const char* key, const char* expected) {
  throw JsonShapeError(fmt::format("invalid type for `{}`, expected {}", key, expected));
}

std::string required_string(const Json& j, const char* key) {
  const Json* v = field(j, key);
  if (v == nullptr) throw JsonShapeError(fmt::format("missing field `{}`", key));
  if (!v->is_string()) wrong_type(key, "a string");
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const Json& j, const char* key) {
  const Json* v = field(j, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(key, "a string");
  return v->get<std::string>();
}

}  // namespace

void from_json(const Json& j, ConnectionInput& in) {
  if (!j.is_object()) throw JsonShapeError("invalid type, expected struct ConnectionInput with 10 elements");
  in = ConnectionInput{};
  in.team_id = optional_string(j, "teamId");
  in.name = required_string(j, "name");
  in.host = required_string(j, "host");
  if (const Json* v = field(j, "port"); v != nullptr && !v->is_null()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw JsonShapeError("invalid value for `port`, expected i64");
    }
    if (!v->is_number_integer()) wrong_type("port", "i64");
    in.port = v->get<std::int64_t>();
  }
  in.username = optional_string(j, "username");
  in.credential_id = optional_string(j, "credentialId");
  in.jump_host_id = optional_string(j, "jumpHostId");
  if (const Json* v = field(j, "notes"); v != nullptr) {
    if (!v->is_string()) wrong_type("notes", "a string");
    in.notes = v->get<std::string>();
  }
  if (const Json* v = field(j, "portForwards"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) wrong_type("portForwards", "a sequence");
    std::vector<PortForward> list;
    for (const auto& item : *v) list.push_back(port_forward_from_json(item));
    in.port_forwards = std::move(list);
  }
  if (const Json* v = field(j, "tagIds"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) wrong_type("tagIds", "a sequence");
    std::vector<std::string> ids;
    for (const auto& item : *v) {
      if (!item.is_string()) wrong_type("tagIds", "a sequence of strings");
      ids.push_back(item.get<std::string>());
    }
    in.tag_ids = std::move(ids);
  }
}

NormalisedConnection normalise_connection_input(const ConnectionInput& in) {
  NormalisedConnection out;
  out.host = trimmed(in.host);
  if (out.host.empty()) throw AppError::validation("Host is required");
  out.port = in.port.value_or(22);
  if (out.port < 1 || out.port > 65535) throw AppError::validation("Port must be between 1 and 65535");
  out.name = trimmed(in.name);
  if (out.name.empty()) out.name = out.host;
  if (in.username) {
    auto user = trimmed(*in.username);
    if (!user.empty()) out.username = std::move(user);
  }
  if (in.port_forwards) {
    std::vector<PortForward> cleaned;
    cleaned.reserve(in.port_forwards->size());
    for (const auto& f : *in.port_forwards) cleaned.push_back(validate_forward(f));
    out.port_forwards = serialize_port_forwards(cleaned);
  }
  out.notes = in.notes;
  return out;
}

}  // namespace spindlecrest
