/*
 * Takes new settings through a check, a store and a restart. The restart reads the settings back
 * from the database instead of receiving them here, so the store has to come first.
 */
#include "net/node/configure.hpp"

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "net/node/lifecycle.hpp"
#include "net/node/status.hpp"
#include "net/relay_url.hpp"
#include "settings/settings.hpp"

namespace spindlecrest::net {

namespace {

bool starts_with_ascii_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Task<Json> configure_networking(NetState& state, NetSettings settings) {
  settings.relay_url = trimmed(settings.relay_url);
  if (settings.relay == p2p::RelayMode::Custom) {
    // Text without a scheme gets the first message; text with one that still doesn't parse gets
    // the second.
    if (!starts_with_ascii_lower(settings.relay_url, "https://") &&
        !starts_with_ascii_lower(settings.relay_url, "http://")) {
      throw AppError::validation("Enter the relay's URL, starting with https://");
    }
    if (!parse_relay_url(settings.relay_url)) throw AppError::validation("That relay URL isn't valid");
  }
  std::string stored;
  try {
    stored = Json(settings).dump();
  } catch (const std::exception& e) {
    throw AppError::json(e.what());
  }
  co_await settings::set_app_setting(*state.pool, std::string(kNetSettingsKey), stored);
  // A failed start shows up as the Error phase in the status returned below.
  co_await start_networking(state);
  co_return co_await network_status(state);
}

}  // namespace spindlecrest::net
