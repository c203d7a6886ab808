#include "import/candidate.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/text.hpp"

namespace spindlecrest {

namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

const Json* member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

[[noreturn]] void wrong_type(const char* key, const char* expected) {
  throw JsonShapeError(fmt::format("invalid type for `{}`, expected {}", key, expected));
}

std::string required_string(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (v == nullptr) throw JsonShapeError(fmt::format("missing field `{}`", key));
  if (!v->is_string()) wrong_type(key, "a string");
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(key, "a string");
  return v->get<std::string>();
}

std::int64_t whole_number(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (v == nullptr) throw JsonShapeError(fmt::format("missing field `{}`", key));
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  wrong_type(key, "i64");
}

std::vector<std::string> string_list(const Json& v, const char* key) {
  if (!v.is_array()) wrong_type(key, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) wrong_type(key, "a sequence of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Json candidate_to_json(const ImportCandidate& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["host"] = c.host;
  j["port"] = c.port;
  j["username"] = opt_json(c.username);
  j["tags"] = c.tags;
  j["identityFile"] = opt_json(c.identity_file);
  j["proxyJump"] = opt_json(c.proxy_jump);
  j["notes"] = c.notes;
  Json forwards = Json::array();
  for (const auto& f : c.port_forwards) forwards.push_back(port_forward_to_json(f));
  j["portForwards"] = std::move(forwards);
  j["duplicateOf"] = opt_json(c.duplicate_of);
  return j;
}

void from_json(const Json& j, ImportCandidate& c) {
  if (!j.is_object()) throw JsonShapeError("invalid type, expected struct ImportCandidate");
  c = ImportCandidate{};
  c.name = required_string(j, "name");
  c.host = required_string(j, "host");
  c.port = whole_number(j, "port");
  const Json* tags = member(j, "tags");
  if (tags == nullptr) throw JsonShapeError("missing field `tags`");
  c.tags = string_list(*tags, "tags");
  c.username = optional_string(j, "username");
  c.identity_file = optional_string(j, "identityFile");
  c.proxy_jump = optional_string(j, "proxyJump");
  c.duplicate_of = optional_string(j, "duplicateOf");
  if (const Json* notes = member(j, "notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) wrong_type("notes", "a string");
    c.notes = notes->get<std::string>();
  }
  if (const Json* forwards = member(j, "portForwards"); forwards != nullptr && !forwards->is_null()) {
    if (!forwards->is_array()) wrong_type("portForwards", "a sequence");
    for (const auto& f : *forwards) c.port_forwards.push_back(port_forward_from_json(f));
  }
}

std::string duplicate_key(std::string_view host, std::int64_t port, const std::optional<std::string>& username) {
  return fmt::format("{}|{}|{}", unicode_lower(host), port, username ? unicode_lower(*username) : std::string());
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so that the minimum value fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const int d = ch - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace spindlecrest
