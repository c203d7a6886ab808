/*
 * Converts network settings between stored JSON text and a record, and turns the record into the
 * configuration an endpoint is bound with. from_json is strict and throws on a bad value;
 * parse_net_settings turns such errors into defaults, while a database error passes through
 * load_net_settings to its caller. Relays are worked out in build_endpoint, so each start parses
 * the custom URL or reads the public list again.
 */
#include "net/node/node_config.hpp"

#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdlib>

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "crypto/crypto.hpp"
#include "net/protocol/protocol.hpp"
#include "net/relay_url.hpp"
#include "settings/settings.hpp"

namespace spindlecrest::net {

namespace {

constexpr std::string_view kBuildPublicRelays = SPINDLECREST_PUBLIC_RELAYS;

}  // namespace

// These words are what gets stored, and from_json must accept each of them; renaming one here
// alone would make saved settings fall back to the defaults.
std::string_view relay_mode_text(p2p::RelayMode mode) {
  switch (mode) {
    case p2p::RelayMode::Off: return "off";
    case p2p::RelayMode::Public: return "public";
    case p2p::RelayMode::Custom: return "custom";
  }
  return "off";
}

void to_json(Json& j, const NetSettings& s) {
  j = Json::object();
  j["enabled"] = s.enabled;
  j["discovery"] = s.discovery;
  j["relay"] = relay_mode_text(s.relay);
  j["relayUrl"] = s.relay_url;
  j["port"] = s.port;
}

// Fills a local record and assigns it at the end, so `out` keeps its old value when a key is
// rejected.
void from_json(const Json& j, NetSettings& out) {
  if (!j.is_object()) throw JsonShapeError("expected an object");
  NetSettings s;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "enabled" || key == "discovery") {
      if (!v.is_boolean()) throw JsonShapeError(key + " must be a boolean");
      (key == "enabled" ? s.enabled : s.discovery) = v.get<bool>();
    } else if (key == "relay") {
      if (v.is_string() && v.get<std::string>() == "off")
        s.relay = p2p::RelayMode::Off;
      else if (v.is_string() && v.get<std::string>() == "public")
        s.relay = p2p::RelayMode::Public;
      else if (v.is_string() && v.get<std::string>() == "custom")
        s.relay = p2p::RelayMode::Custom;
      else
        throw JsonShapeError("relay must be \"off\", \"public\" or \"custom\"");
    } else if (key == "relayUrl") {
      if (!v.is_string()) throw JsonShapeError("relayUrl must be a string");
      s.relay_url = v.get<std::string>();
    } else if (key == "port") {
      // Unsigned and signed values are tested apart, so a huge unsigned number is never read as a
      // negative one. 0 and 65535 pass; 65536 and -1 fail.
      bool in_range = v.is_number_unsigned()
                          ? v.get<std::uint64_t>() <= 65535
                          : v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535;
      if (!in_range) throw JsonShapeError("port must be an integer from 0 to 65535");
      s.port = static_cast<std::uint16_t>(v.get<std::int64_t>());
    }
  }
  out = std::move(s);
}

// One bad value discards the whole record: {"enabled":true,"port":70000} fails on the port and
// gives the defaults, so networking counts as disabled.
NetSettings parse_net_settings(std::string_view text) {
  try {
    return parse_json_strict(text).get<NetSettings>();
  } catch (const std::exception&) {
    return NetSettings{};
  }
}

Task<NetSettings> load_net_settings(db::Handle& db) {
  auto stored = co_await settings::get_app_setting(db, std::string(kNetSettingsKey));
  if (!stored) co_return NetSettings{};
  co_return parse_net_settings(*stored);
}

std::vector<std::string> public_relays() {
  const char* env = std::getenv("SPINDLECREST_PUBLIC_RELAYS");
  // A variable that is set but empty still counts as set: it gives no relays, not the build's
  // list.
  std::string_view list = env ? std::string_view(env) : kBuildPublicRelays;
  std::vector<std::string> out;
  while (!list.empty()) {
    // Without a further comma, `find` gives npos, the piece is the whole rest and `list` becomes
    // empty, which ends the loop. "x, y" gives "x", then " y", trimmed to "y".
    auto comma = list.find(',');
    auto piece = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    auto url = parse_relay_url(piece);
    // Duplicates are compared in parsed form, and the first occurrence keeps its place.
    if (url && std::find(out.begin(), out.end(), *url) == out.end()) out.push_back(*url);
  }
  return out;
}

// The port is passed apart from the settings so that bind_endpoint can retry with 0 while the
// settings keep the configured one.
p2p::EndpointConfig build_endpoint(const NetSettings& settings, const p2p::SecretKey& node_key, std::uint16_t port,
                                   bool loopback_only) {
  namespace ip = boost::asio::ip;
  p2p::EndpointConfig config;
  config.secret_key = node_key;
  config.alpns = {kSyncAlpn};
  config.relay_mode = settings.relay;
  if (settings.relay == p2p::RelayMode::Custom) {
    // Parsed again because the stored text may not have gone through configure_networking's check.
    auto url = parse_relay_url(settings.relay_url);
    if (!url) throw AppError::net("Invalid relay URL");
    config.relays = {*url};
  } else if (settings.relay == p2p::RelayMode::Public) {
    // An empty list leaves the endpoint without relays, as with "off".
    config.relays = public_relays();
  }
  config.bind_addrs = {{ip::make_address(loopback_only ? "127.0.0.1" : "0.0.0.0"), port},
                       {ip::make_address(loopback_only ? "::1" : "::"), port}};
  config.optional_v6 = true;
  return config;
}

}  // namespace spindlecrest::net
