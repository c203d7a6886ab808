// The node's stored settings and how they become an endpoint: the settings record, the node key
// derived from the identity, and the endpoint built from both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "net/cert/cert.hpp"
#include "p2p/p2p.hpp"
#include "vault/identity.hpp"

namespace spindlecrest::net {

inline constexpr std::uint16_t kDefaultPeerPort = 47474;
inline constexpr std::string_view kNetSettingsKey = "net.settings";

struct NetSettings {
  bool enabled = false;
  bool discovery = true;
  p2p::RelayMode relay = p2p::RelayMode::Off;
  std::string relay_url;
  std::uint16_t port = kDefaultPeerPort;
  bool operator==(const NetSettings&) const = default;
};

// "off", "public", "custom".
std::string_view relay_mode_text(p2p::RelayMode mode);
// Keys enabled, discovery, relay, relayUrl, port; stored as its compact text.
void to_json(Json& j, const NetSettings& settings);
// A settings object: a missing key takes its default, other keys are skipped. JsonShapeError
// for a value of the wrong type, an unknown relay mode or a port out of range.
void from_json(const Json& j, NetSettings& settings);
// The stored text: the defaults for anything but exactly the record (a key twice, a wrong type,
// not an object).
NetSettings parse_net_settings(std::string_view text);
// "net.settings" from app_settings; only a database failure is an error.
Task<NetSettings> load_net_settings(db::Handle& db);

// The relays of "public" mode: the comma-separated SPINDLECREST_PUBLIC_RELAYS from the
// environment when set, else the build's list; entries that are not relay URLs are skipped.
std::vector<std::string> public_relays();

// Bind addresses for `port`: 0.0.0.0 and ::, or 127.0.0.1 and ::1 with `loopback_only`.
// Net "Invalid relay URL" when the custom relay does not read.
p2p::EndpointConfig build_endpoint(const NetSettings& settings, const p2p::SecretKey& node_key, std::uint16_t port,
                                   bool loopback_only);

}  // namespace spindlecrest::net
