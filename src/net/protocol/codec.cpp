// The encoding of the sync protocol's messages.
#include <fmt/format.h>

#include <limits>

#include "core/json.hpp"
#include "core/log.hpp"
#include "net/protocol/protocol.hpp"

namespace spindlecrest::net {

namespace {

// Indexed by the value of ErrorCode in both directions, so the order must match the enumerators:
// ErrorCode::Forbidden is 2 and is written as "forbidden". A name inserted in the middle would
// change the meaning of the codes after it.
constexpr std::string_view kErrorCodes[] = {"badRequest", "helloFirst", "forbidden", "internal"};

// The longest error text of a malformed message: what the message held (an unknown type or code)
// is cut to fit, on one printable line.
constexpr std::size_t kMaxMalformedText = 1024;

[[noreturn]] void malformed(std::string_view why) {
  constexpr std::string_view prefix = "malformed message: ";
  constexpr std::size_t cut_mark = 3;  // log::safe's "..."
  // The prefix takes 19 bytes and the cut mark 3, which leaves 1024 - 19 - 3 = 1002 for the text.
  throw AppError::net(fmt::format("{}{}", prefix, log::safe(why, kMaxMalformedText - prefix.size() - cut_mark)));
}

// Returns a reference into `j`, valid only while `j` lives unchanged. A field holding null counts
// as present here and is refused by the caller's type check instead.
const Json& member(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end()) malformed(fmt::format("missing field `{}`", key));
  return *it;
}

std::string text(const Json& j, std::string_view key) {
  const Json& v = member(j, key);
  if (!v.is_string()) malformed(fmt::format("invalid type for field `{}`: expected a string", key));
  return v.get<std::string>();
}

bool boolean(const Json& j, std::string_view key) {
  const Json& v = member(j, key);
  if (!v.is_boolean()) malformed(fmt::format("invalid type for field `{}`: expected a boolean", key));
  return v.get<bool>();
}

// Takes the value, not its parent, so that the optional `through` can share it with int64. A
// non-negative integer is parsed as unsigned and compared before the cast: 9223372036854775807
// passes, and 9223372036854775808 is refused instead of turning negative.
std::int64_t int64_of(const Json& v, std::string_view key) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      malformed(fmt::format("field `{}` is out of range", key));
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  // is_number_integer is also true for unsigned values, so this test has to come second. A float,
  // even 5.0, fails both tests.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  malformed(fmt::format("invalid type for field `{}`: expected an integer", key));
}

std::int64_t int64(const Json& j, std::string_view key) { return int64_of(member(j, key), key); }

std::uint64_t uint64(const Json& j, std::string_view key, std::uint64_t max) {
  const Json& v = member(j, key);
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) malformed(fmt::format("field `{}` is out of range", key));
    return v.get<std::uint64_t>();
  }
  // Unsigned values were handled above, so an integer here is negative: -1 is reported as out of
  // range, while "1" or 1.5 is reported as the wrong type.
  if (v.is_number_integer()) malformed(fmt::format("field `{}` is out of range", key));
  malformed(fmt::format("invalid type for field `{}`: expected an integer", key));
}

const Json& array(const Json& j, std::string_view key) {
  const Json& v = member(j, key);
  if (!v.is_array()) malformed(fmt::format("invalid type for field `{}`: expected an array", key));
  return v;
}

std::vector<std::string> texts(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& v : array(j, key)) {
    if (!v.is_string()) malformed(fmt::format("invalid type in `{}`: expected a string", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// One operation that can't be read refuses the whole message, so a caller never gets a partial
// batch. The length needs no check here because parse_tagged already limits arrays to
// kMaxMessageOps.
std::vector<WireOp> ops(const Json& j, std::string_view key) {
  std::vector<WireOp> out;
  for (const auto& v : array(j, key)) {
    WireOp op;
    try {
      oplog::from_json(v, op);
    } catch (const AppError& e) {
      malformed(e.text());
    }
    out.push_back(std::move(op));
  }
  return out;
}

// Checks only that the seven strings are there; the server passes the certificate of a Hello to
// verify_device_cert for the rest.
DeviceCert cert(const Json& j, std::string_view key) {
  const Json& v = member(j, key);
  if (!v.is_object()) malformed(fmt::format("invalid type for field `{}`: expected an object", key));
  // Filled by position, and all seven fields are strings, so a swapped pair would still compile;
  // keep the order of DeviceCert. Braces evaluate left to right, so the first bad field in this
  // order is the one reported.
  return {text(v, "userId"),     text(v, "deviceId"),      text(v, "displayName"), text(v, "nodeId"),
          text(v, "signingKey"), text(v, "encryptionKey"), text(v, "signature")};
}

Json cert_json(const DeviceCert& c) {
  Json j = Json::object();
  j["userId"] = c.user_id;
  j["deviceId"] = c.device_id;
  j["displayName"] = c.display_name;
  j["nodeId"] = c.node_id;
  j["signingKey"] = c.signing_key;
  j["encryptionKey"] = c.encryption_key;
  j["signature"] = c.signature;
  return j;
}

Json ops_json(const std::vector<WireOp>& ops) {
  // Starts as an array so that an empty list is written as [] and not as null, which the reader's
  // array() would refuse.
  Json out = Json::array();
  for (const auto& op : ops) {
    Json j;
    oplog::to_json(j, op);
    out.push_back(std::move(j));
  }
  return out;
}

Json tagged(std::string_view type) {
  Json j = Json::object();
  j["type"] = type;
  return j;
}

// The last branch takes whatever isn't named above, which is JoinTeam now; a new alternative needs
// its own branch before it. The keys must match those that decode_message<Request> reads.
Json to_json(const Request& r) {
  return std::visit(
      [](const auto& m) -> Json {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, request::Hello>) {
          Json j = tagged("hello");
          j["cert"] = cert_json(m.cert);
          return j;
        } else if constexpr (std::is_same_v<T, request::SyncLog>) {
          Json j = tagged("syncLog");
          j["teamId"] = m.team_id;
          j["after"] = m.after;
          j["limit"] = m.limit;
          return j;
        } else if constexpr (std::is_same_v<T, request::SyncPush>) {
          Json j = tagged("syncPush");
          j["teamId"] = m.team_id;
          j["ops"] = ops_json(m.ops);
          // An unset `through` is written as an explicit null, which the decoder reads the same as
          // an absent field. Both arms are wrapped in Json because the conditional needs one
          // common type.
          j["through"] = m.through ? Json(*m.through) : Json(nullptr);
          return j;
        } else if constexpr (std::is_same_v<T, request::PairStart>) {
          Json j = tagged("pairStart");
          j["nonce"] = m.nonce;
          return j;
        } else if constexpr (std::is_same_v<T, request::PairFinish>) {
          Json j = tagged("pairFinish");
          j["proof"] = m.proof;
          return j;
        } else {
          Json j = tagged("joinTeam");
          j["teamId"] = m.team_id;
          j["inviteId"] = m.invite_id;
          j["secret"] = m.secret;
          return j;
        }
      },
      r);
}

Json to_json(const Response& r) {
  return std::visit(
      [](const auto& m) -> Json {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, response::Welcome>) {
          Json j = tagged("welcome");
          j["cert"] = cert_json(m.cert);
          j["appVersion"] = m.app_version;
          j["sharedTeams"] = m.shared_teams;
          return j;
        } else if constexpr (std::is_same_v<T, response::Log>) {
          Json j = tagged("log");
          j["ops"] = ops_json(m.ops);
          j["next"] = m.next;
          j["more"] = m.more;
          return j;
        } else if constexpr (std::is_same_v<T, response::Pushed>) {
          Json j = tagged("pushed");
          j["applied"] = m.applied;
          j["duplicates"] = m.duplicates;
          j["rejected"] = m.rejected;
          return j;
        } else if constexpr (std::is_same_v<T, response::PairChallenge>) {
          Json j = tagged("pairChallenge");
          j["nonce"] = m.nonce;
          j["proof"] = m.proof;
          return j;
        } else if constexpr (std::is_same_v<T, response::PairGrant>) {
          Json j = tagged("pairGrant");
          j["sealed"] = m.sealed;
          return j;
        } else if constexpr (std::is_same_v<T, response::Joined>) {
          Json j = tagged("joined");
          j["teamId"] = m.team_id;
          j["name"] = m.name;
          return j;
        } else {
          Json j = tagged("error");
          j["code"] = error_code_name(m.code);
          j["message"] = m.message;
          return j;
        }
      },
      r);
}

// The library throws on text that isn't valid UTF-8; its exception becomes an AppError here, so
// callers have one error type to catch.
std::string dump(const Json& j) {
  try {
    std::string out;
    out.reserve(128);
    out = j.dump();
    return out;
  } catch (const nlohmann::json::exception& e) {
    throw AppError::json(fmt::format("serialization error: {}", e.what()));
  }
}

std::pair<Json, std::string> parse_tagged(std::string_view bytes) {
  Json j;
  try {
    // The limits stop an oversized array in the parser, before the typed readers copy anything:
    // 1000 operations pass and 1001 are refused.
    j = parse_json_within(bytes, {.max_members = kMaxMessageMembers, .max_elements = kMaxMessageOps});
  } catch (const AppError& e) {
    malformed(e.text());
  }
  if (!j.is_object()) malformed("expected a JSON object");
  std::string type = text(j, "type");
  return {std::move(j), std::move(type)};
}

}  // namespace

std::string_view error_code_name(ErrorCode code) { return kErrorCodes[static_cast<int>(code)]; }

// Size isn't checked here; write_bytes and send_encoded_request compare the encoded bytes with
// kMaxMessage.
std::string encode_message(const Request& message) { return dump(to_json(message)); }
std::string encode_message(const Response& message) { return dump(to_json(message)); }

// Picks the request by its tag and returns it complete or throws. Only presence, types and ranges
// are judged: an empty `teamId` or a limit of 0 passes.
template <>
Request decode_message<Request>(std::string_view bytes) {
  auto [j, type] = parse_tagged(bytes);
  if (type == "hello") return request::Hello{cert(j, "cert")};
  // The bound of 4294967295 is checked before the cast, so a larger limit is refused and not cut
  // to its low 32 bits.
  if (type == "syncLog")
    return request::SyncLog{text(j, "teamId"), int64(j, "after"),
                            static_cast<std::uint32_t>(uint64(j, "limit", std::numeric_limits<std::uint32_t>::max()))};
  if (type == "syncPush") {
    request::SyncPush push{text(j, "teamId"), ops(j, "ops"), std::nullopt};
    // Looked up directly because member() would refuse a missing field, and this one may be absent
    // or null.
    auto it = j.find("through");
    if (it != j.end() && !it->is_null()) push.through = int64_of(*it, "through");
    return push;
  }
  if (type == "pairStart") return request::PairStart{text(j, "nonce")};
  if (type == "pairFinish") return request::PairFinish{text(j, "proof")};
  if (type == "joinTeam") return request::JoinTeam{text(j, "teamId"), text(j, "inviteId"), text(j, "secret")};
  malformed(fmt::format("unknown request type `{}`", type));
}

template <>
Response decode_message<Response>(std::string_view bytes) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  auto [j, type] = parse_tagged(bytes);
  if (type == "welcome") return response::Welcome{cert(j, "cert"), text(j, "appVersion"), texts(j, "sharedTeams")};
  if (type == "log") return response::Log{ops(j, "ops"), int64(j, "next"), boolean(j, "more")};
  if (type == "pushed")
    return response::Pushed{uint64(j, "applied", u64max), uint64(j, "duplicates", u64max),
                            uint64(j, "rejected", u64max)};
  if (type == "pairChallenge") return response::PairChallenge{text(j, "nonce"), text(j, "proof")};
  if (type == "pairGrant") return response::PairGrant{text(j, "sealed")};
  if (type == "joined") return response::Joined{text(j, "teamId"), text(j, "name")};
  if (type == "error") {
    std::string code = text(j, "code");
    // The matching position is the code: "internal" is found at 3 and becomes ErrorCode::Internal.
    // The message is read only after a match, so an unknown code is reported even if `message` is
    // missing too.
    for (int i = 0; i < 4; ++i)
      if (code == kErrorCodes[i]) return response::Error{static_cast<ErrorCode>(i), text(j, "message")};
    malformed(fmt::format("unknown error code `{}`", code));
  }
  malformed(fmt::format("unknown response type `{}`", type));
}

// Returns the error and leaves throwing to the caller. Of an Error response only the message is
// kept, not its code.
AppError response_error(const Response& response) {
  // The peer's text, escaped and bounded: it reaches log lines, stored outcomes and the window.
  if (const auto* e = std::get_if<response::Error>(&response)) return AppError::net(log::safe(e->message));
  return AppError::net("The device sent an unexpected answer");
}

Response error_response(ErrorCode code, std::string message) { return response::Error{code, std::move(message)}; }

std::string debug_text(const SyncProtocol& protocol) {
  return fmt::format("SyncProtocol {{ node_id: \"{}\" }}", protocol.node_id);
}

}  // namespace spindlecrest::net
