/*
 * Turns a connection sent as JSON into checked values in two stages. from_json looks only at shape
 * and types, and normalise_connection_input then trims the text, fills in defaults and enforces
 * the rules on host, port and forwards.
 */
#include "records/connection_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "forwards/json_fields.hpp"

namespace spindlecrest {

void from_json(const Json& j, ConnectionInput& in) {
  if (!j.is_object()) throw JsonShapeError("invalid type, expected struct ConnectionInput with 10 elements");
  in = ConnectionInput{};
  in.team_id = json_optional_string(j, "teamId");
  in.name = json_required_string(j, "name");
  in.host = json_required_string(j, "host");
  if (const Json* v = json_field(j, "port"); v != nullptr && !v->is_null()) in.port = json_whole_number(*v, "port");
  in.username = json_optional_string(j, "username");
  in.credential_id = json_optional_string(j, "credentialId");
  in.jump_host_id = json_optional_string(j, "jumpHostId");
  // Unlike the port, an explicit null is not taken as absent here: it is no string and is refused.
  if (const Json* v = json_field(j, "notes"); v != nullptr) {
    if (!v->is_string()) json_wrong_type("notes", "a string");
    in.notes = v->get<std::string>();
  }
  if (const Json* v = json_field(j, "portForwards"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) json_wrong_type("portForwards", "a sequence");
    std::vector<PortForward> list;
    for (const auto& item : *v) list.push_back(item.get<PortForward>());
    // An empty array gives a list that is present but empty, which differs from a missing field.
    in.port_forwards = std::move(list);
  }
  if (const Json* v = json_field(j, "tagIds"); v != nullptr && !v->is_null()) {
    in.tag_ids = json_string_list(*v, "tagIds");
  }
}

namespace {

// A host is a name or an address: a user or a port written into it ("root@db:2222") belongs in its own
// field. An IPv6 address has several colons, in brackets or not.
void check_host(std::string_view host) {
  if (host.empty()) throw AppError::validation("Host is required");
  if (host.find('@') != std::string_view::npos) {
    throw AppError::validation("Host can't contain \"@\": put the user name in Username");
  }
  // "db:2222" has one colon and is refused, while "fe80::1" has two and passes. "[::1]" passes,
  // but "[::1]:22" doesn't end in a bracket and is refused.
  const auto colons = std::count(host.begin(), host.end(), ':');
  const bool bracketed = host.front() == '[';
  if ((colons == 1 && !bracketed) || (bracketed && host.back() != ']')) {
    throw AppError::validation("Host can't contain a port: put it in Port");
  }
}

}  // namespace

NormalisedConnection normalise_connection_input(const ConnectionInput& in) {
  NormalisedConnection out;
  out.host = trimmed(in.host);
  check_host(out.host);
  // A missing port becomes 22, the SSH default; an explicit 0 is not replaced and fails the range
  // check.
  out.port = in.port.value_or(22);
  if (out.port < 1 || out.port > 65535) throw AppError::validation("Port must be between 1 and 65535");
  out.name = trimmed(in.name);
  // Falls back to the trimmed host, which is why the host is handled first.
  if (out.name.empty()) out.name = out.host;
  if (in.username) {
    auto user = trimmed(*in.username);
    // A username of nothing but blanks counts as not given.
    if (!user.empty()) out.username = std::move(user);
  }
  // An empty list is still serialised; only a missing one leaves the output field untouched.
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
