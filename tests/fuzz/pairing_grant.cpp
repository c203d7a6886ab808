// The opened pairing grant's reader: it accepts exactly the objects the strict JSON reader reads
// with every member once and of its type (shallow enough), reads the same values, and refuses
// everything else with its one text.
#include <limits>
#include <optional>
#include <string>

#include "check.hpp"
#include "core/app_error.hpp"
#include "core/json.hpp"
#include "net/pairing/grant.hpp"

using namespace spindlecrest;

namespace {

std::size_t depth(const Json& j) {
  std::size_t deepest = 0;
  if (j.is_structured()) {
    for (const auto& v : j) deepest = std::max(deepest, depth(v));
    return deepest + 1;
  }
  return 0;
}

bool is_int64(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
  return j.is_number_integer();
}

bool texts(const Json& j, std::initializer_list<const char*> keys) {
  if (!j.is_object()) return false;
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return false;
  }
  return true;
}

// The grant the strict reader sees, when the text has the grant's shape.
std::optional<Json> strict_grant(std::string_view text) {
  Json v;
  try {
    v = parse_json_strict(text);
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (depth(v) > 8) return std::nullopt;
  if (!texts(v, {"userId", "displayName", "secret", "signingKey", "encryptionKey", "personalTeamId"}))
    return std::nullopt;
  auto keys = v.find("teamKeys");
  auto ops = v.find("teamOps");
  if (keys == v.end() || !keys->is_array() || ops == v.end() || !ops->is_array()) return std::nullopt;
  for (const auto& k : *keys) {
    if (!texts(k, {"teamId", "wrappedKey", "createdBy"})) return std::nullopt;
    if (!k.contains("keyVersion") || !is_int64(k["keyVersion"]) || !k.contains("createdAt") ||
        !is_int64(k["createdAt"]))
      return std::nullopt;
  }
  for (const auto& op : *ops) {
    if (!texts(op, {"opId", "teamId", "targetTable", "recordId", "action", "payloadJson", "hlc", "authorUserId",
                    "authorDeviceId", "signature"}))
      return std::nullopt;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = sc_test::as_text(data, size);
  std::optional<net::Grant> grant;
  try {
    grant = net::read_grant_json(text);
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Net && e.text() == net::kUnreadableGrant);
  }
  const auto strict = strict_grant(text);
  FUZZ_CHECK(grant.has_value() == strict.has_value());
  if (!grant) return 0;
  const Json& v = *strict;
  FUZZ_CHECK(grant->user_id == v["userId"].get<std::string>());
  FUZZ_CHECK(grant->display_name == v["displayName"].get<std::string>());
  FUZZ_CHECK(grant->secret.str() == v["secret"].get<std::string>());
  FUZZ_CHECK(grant->personal_team_id == v["personalTeamId"].get<std::string>());
  FUZZ_CHECK(grant->team_keys.size() == v["teamKeys"].size());
  for (std::size_t i = 0; i < grant->team_keys.size(); ++i) {
    FUZZ_CHECK(grant->team_keys[i].key_version == v["teamKeys"][i]["keyVersion"].get<std::int64_t>());
    FUZZ_CHECK(grant->team_keys[i].wrapped_key == v["teamKeys"][i]["wrappedKey"].get<std::string>());
  }
  FUZZ_CHECK(grant->team_ops.size() == v["teamOps"].size());
  for (std::size_t i = 0; i < grant->team_ops.size(); ++i) {
    FUZZ_CHECK(grant->team_ops[i].signature == v["teamOps"][i]["signature"].get<std::string>());
  }
  return 0;
}
