// Device settings: the app_settings store, the register of keys, and the user's settings record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"

namespace spindlecrest::settings {

// Every key the program reads or writes.
namespace keys {
inline constexpr std::string_view kTheme = "settings.theme";                     // theme id, any text
inline constexpr std::string_view kOsDetection = "settings.os_detection";        // "true" or "false"
inline constexpr std::string_view kEulaAccepted = "eula.accepted";               // agreement version, 1 to 32 bytes
inline constexpr std::string_view kUpdatesEnabled = "updates.enabled";           // "true" or "false"; absent: undecided
inline constexpr std::string_view kUpdatesChannel = "updates.channel";           // "stable" or "beta"
inline constexpr std::string_view kUpdatesLastCheck = "updates.last_check";      // Unix ms, decimal text
inline constexpr std::string_view kUserId = "identity.user_id";                  // the local user's ULID
inline constexpr std::string_view kDeviceId = "identity.device_id";              // this device's ULID
inline constexpr std::string_view kIdentityStorage = "identity.storage";         // "keychain", "password" or "file"
inline constexpr std::string_view kNetSettings = "net.settings";                 // JSON text
inline constexpr std::string_view kTeamsForgotten = "teams.forgotten";           // JSON array of workspace ids
inline constexpr std::string_view kExposureSeenPrefix = "teams.exposure_seen.";  // + workspace id: an Hlc

inline std::string exposure_seen(std::string_view team_id) {
  return std::string(kExposureSeenPrefix) + std::string(team_id);
}
}  // namespace keys

// The value stored under `key`, or none. Runs on the pool, a held connection or a transaction.
Task<std::optional<std::string>> get_app_setting(db::Handle& db, std::string key);
// Creates or replaces the row.
Task<void> set_app_setting(db::Handle& db, std::string key, std::string value);
// No row gives `fallback`; a row reads true only when it is exactly "true".
Task<bool> get_bool_setting(db::Handle& db, std::string key, bool fallback);

// The user's own device settings.
struct Settings {
  bool os_detection = true;
  std::string theme = "midnight";
  bool operator==(const Settings&) const = default;
};

Settings default_settings();
Task<Settings> load_settings(db::Handle& db);
// Writes both keys in one transaction, logs "settings saved: {debug form}", reads them back.
Task<Settings> save_settings(db::Pool& pool, Settings settings);

// {"osDetection": bool, "theme": text}, in this order.
void to_json(Json& j, const Settings& s);
// Both fields required, unknown fields ignored; a missing or mistyped field throws
// JsonShapeError with a short phrase.
void from_json(const Json& j, Settings& s);
// Settings { os_detection: true, theme: "midnight" }
std::string debug_form(const Settings& s);

}  // namespace spindlecrest::settings
