/*
 * Supplies the update checker's default configuration and seams, the readers that turn stored text
 * into typed settings, the status report and the command that changes the settings. Settings live
 * in the database, while the found release stays in memory behind its own lock; update_status_of
 * joins both with the configuration into one JSON object. configure_updates does its reads, writes
 * and resets under settings_lock, then answers with a new status. A channel change also discards
 * what was found on the old channel.
 */
#include "updates/updates.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "net/node/lifecycle.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "updates/build_config.hpp"

namespace spindlecrest::updates {

namespace keys = settings::keys;

std::string_view channel_text(UpdateChannel c) { return c == UpdateChannel::Beta ? "beta" : "stable"; }

std::optional<UpdateChannel> channel_from_text(std::string_view text) {
  if (text == "stable") return UpdateChannel::Stable;
  if (text == "beta") return UpdateChannel::Beta;
  return std::nullopt;
}

std::optional<std::string_view> bundle_text(BundleKind b) {
  switch (b) {
    case BundleKind::Deb: return "deb";
    case BundleKind::Rpm: return "rpm";
    case BundleKind::AppImage: return "appimage";
    case BundleKind::Msi: return "msi";
    case BundleKind::Nsis: return "nsis";
    case BundleKind::None: break;
  }
  return std::nullopt;
}

BundleKind bundle_from_text(std::string_view text) {
  // Searches through bundle_text so that the spellings stand in one place; a new kind must be
  // added to this list as well, or its text reads as None.
  for (auto b : {BundleKind::Deb, BundleKind::Rpm, BundleKind::AppImage, BundleKind::Msi, BundleKind::Nsis}) {
    if (bundle_text(b) == text) return b;
  }
  return BundleKind::None;
}

// Of the kinds that replace themselves, only the AppImage exists on Linux.
bool can_install(BundleKind b) { return b == BundleKind::AppImage; }

AvailableUpdate available_update_of(const FoundRelease& release) {
  AvailableUpdate a;
  a.version = release.offered.version;
  const auto& notes = release.offered.notes;
  // Notes that are empty or only white space stay unset and become null in the JSON. The unsigned
  // char parameter matters: isspace is undefined for negative values, which UTF-8 bytes can give
  // as plain char.
  if (notes && std::any_of(notes->begin(), notes->end(), [](unsigned char c) { return !std::isspace(c); })) {
    a.notes = notes;
  }
  a.date = release.offered.date_ms;
  return a;
}

Json available_update_json(const AvailableUpdate& u) {
  Json j = Json::object();
  j["version"] = u.version;
  j["notes"] = u.notes ? Json(*u.notes) : Json(nullptr);
  j["date"] = u.date ? Json(*u.date) : Json(nullptr);
  return j;
}

UpdatesConfig default_updates_config() {
  UpdatesConfig c;
  c.endpoint = std::string(build::kEndpoint);
  c.public_key = std::string(build::kPublicKey);
  c.site_host = std::string(build::kSiteHost);
  c.download_page = std::string(build::kDownloadPage);
  c.bundle = bundle_from_text(build::kBundle);
  c.current_version = std::string(kVersion);
  c.arch = feed_arch();
  if (const char* appimage = std::getenv("APPIMAGE")) c.appimage = std::string(appimage);
  return c;
}

UpdateSeams default_update_seams() {
  UpdateSeams s;
  s.stop_networking = [](AppState& state) -> Task<void> { co_await net::stop_networking(state.net); };
  s.start_networking = [](AppState& state) -> Task<void> { co_await net::start_networking(state.net); };
  s.restart = restart_into;
  // Does nothing by default; whoever wants the event puts a real emitter in its place.
  s.emit_available = [](const Json&) {};
  return s;
}

HttpOptions http_options(const UpdatesConfig& c, std::chrono::milliseconds timeout) {
  HttpOptions o;
  o.user_agent = fmt::format("{}/{}", kProductName, c.current_version);
  o.ca_file = c.ca_file;
  o.timeout = timeout;
  o.low_speed_limit = c.low_speed_limit;
  o.low_speed_time = c.low_speed_time;
  return o;
}

Updates::Updates(UpdatesConfig c, UpdateSeams s) : config(std::move(c)), seams(std::move(s)) {}

void Updates::stop() {
  // The flag is set before either signal, so a waiter that wakes and asks stopping() already gets
  // true.
  stopping_ = true;
  stop_.notify();
  wake_up.notify();
}

// ---- settings readers

Task<std::optional<bool>> read_updates_enabled(db::Handle& db) {
  auto v = co_await settings::get_app_setting(db, std::string(keys::kUpdatesEnabled));
  if (!v) co_return std::nullopt;
  // A missing setting stays distinct from "false", so callers can tell that no choice was stored;
  // stored text other than "true" reads as false.
  co_return *v == "true";
}

Task<UpdateChannel> read_update_channel(db::Handle& db, std::string_view current_version) {
  auto v = co_await settings::get_app_setting(db, std::string(keys::kUpdatesChannel));
  if (v) {
    if (auto c = channel_from_text(*v)) co_return *c;
  }
  // With no stored channel, or one that isn't recognized, the running version decides:
  // "1.4.0-beta.2" gives Beta, "1.4.0" gives Stable.
  co_return current_version.find('-') != std::string_view::npos ? UpdateChannel::Beta : UpdateChannel::Stable;
}

std::optional<std::int64_t> parse_last_check(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Runs after the sign is removed, so a lone "-" and a doubled sign such as "+-5" both fail.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Read as unsigned so that the most negative value parses.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative side reaches one further than the positive: kMax + 1 is 9223372036854775808,
  // whose negation is the smallest int64. It gets its own return because that magnitude doesn't
  // fit in an int64 to be negated.
  if (magnitude > kMax + 1) return std::nullopt;
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

Task<std::optional<std::int64_t>> read_last_check(db::Handle& db) {
  auto v = co_await settings::get_app_setting(db, std::string(keys::kUpdatesLastCheck));
  if (!v) co_return std::nullopt;
  co_return parse_last_check(*v);
}

// ---- status and settings

Task<Json> update_status_of(AppState& state, Updates& updates) {
  const auto bundle = updates.config.bundle;
  auto enabled = co_await read_updates_enabled(*state.db);
  auto channel = co_await read_update_channel(*state.db, updates.config.current_version);
  auto last = co_await read_last_check(*state.db);
  std::optional<AvailableUpdate> available;
  {
    // The view is copied out within this block, after the database reads, so the lock isn't held
    // while the coroutine is suspended.
    auto found = updates.found_release.lock();
    if (*found) available = available_update_of(**found);
  }
  Json j = Json::object();
  j["enabled"] = enabled ? Json(*enabled) : Json(nullptr);
  j["channel"] = channel_text(channel);
  j["lastCheck"] = last ? Json(*last) : Json(nullptr);
  j["currentVersion"] = updates.config.current_version;
  auto text = bundle_text(bundle);
  j["bundle"] = text ? Json(std::string(*text)) : Json(nullptr);
  j["canInstall"] = can_install(bundle);
  j["available"] = available ? available_update_json(*available) : Json(nullptr);
  j["downloadPage"] = updates.config.download_page;
  co_return j;
}

Task<Json> configure_updates(AppState& state, Updates& updates, bool enabled, UpdateChannel channel) {
  {
    auto guard = co_await updates.settings_lock.lock();
    // Both old values must be read before the writes below, as they decide what counts as a
    // change. The channel is the effective one, so storing "stable" for the first time on a
    // release version changes nothing.
    auto previous_enabled = co_await read_updates_enabled(*state.db);
    auto previous_channel = co_await read_update_channel(*state.db, updates.config.current_version);
    {
      auto conn = co_await state.db->acquire();
      co_await settings::set_app_setting(conn, std::string(keys::kUpdatesEnabled), enabled ? "true" : "false");
      co_await settings::set_app_setting(conn, std::string(keys::kUpdatesChannel), std::string(channel_text(channel)));
    }
    const bool channel_changed = previous_channel != channel;
    // An unset previous_enabled differs from both true and false, so the first stored choice
    // counts as a change even when it is "off".
    if (previous_enabled != enabled || channel_changed) {
      log::info(log::kUpdates, "automatic update checks {} ({})", enabled ? "on" : "off", channel_text(channel));
      if (channel_changed) {
        // A check still running on the old channel sees the new generation and does not commit.
        ++updates.settings_generation;
        {
          // The release came from the old channel; left in place, the status would go on offering
          // it.
          auto found = updates.found_release.lock();
          found->reset();
        }
        // Without this row read_last_check gives nothing, so the time of a check on the old
        // channel doesn't count for the new one.
        co_await state.db->execute("DELETE FROM app_settings WHERE key = ?", keys::kUpdatesLastCheck);
      }
      // Sent for a channel change too, as long as checks are on; turning them off wakes nobody.
      if (enabled) updates.wake_up.notify();
    }
  }
  // The guard is gone by now, so the status reads don't hold up a check that is waiting to commit.
  co_return co_await update_status_of(state, updates);
}

}  // namespace spindlecrest::updates
