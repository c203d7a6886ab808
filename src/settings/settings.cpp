/*
 * Keeps settings as text rows of app_settings and carries the user's record between those rows,
 * JSON and the log. Reads go through get_app_setting, and a missing row turns into the caller's
 * fallback or the struct's default. Saving writes both rows in one transaction, then loads them
 * again, so the caller gets what the table holds.
 */
#include "settings/settings.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/log.hpp"

namespace spindlecrest::settings {

// The key comes by value, so the coroutine frame owns its text while the query is suspended.
Task<std::optional<std::string>> get_app_setting(db::Handle& db, std::string key) {
  co_return co_await db.scalar<std::string>("SELECT value FROM app_settings WHERE key = ?", key);
}

Task<void> set_app_setting(db::Handle& db, std::string key, std::string value) {
  // ON CONFLICT (key) relies on a unique key column; excluded.value is the value this insert tried
  // to write.
  co_await db.execute(
      "INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value", key,
      value);
}

Task<bool> get_bool_setting(db::Handle& db, std::string key, bool fallback) {
  auto value = co_await get_app_setting(db, std::move(key));
  if (!value) co_return fallback;
  // A row holding "TRUE", "1" or nothing reads false, not the fallback.
  co_return *value == "true";
}

Settings default_settings() { return {}; }

Task<Settings> load_settings(db::Handle& db) {
  Settings s = default_settings();
  s.os_detection = co_await get_bool_setting(db, std::string(keys::kOsDetection), true);
  // Without a row the theme keeps the struct's default; an empty stored text is still taken as it
  // is.
  if (auto theme = co_await get_app_setting(db, std::string(keys::kTheme))) s.theme = std::move(*theme);
  co_return s;
}

Task<Settings> save_settings(db::Pool& pool, Settings settings) {
  {
    // The block destroys the transaction before the pool is asked to read back. A throw in the
    // second write skips the commit, so the first is not committed alone.
    auto tx = co_await pool.begin();
    co_await set_app_setting(tx, std::string(keys::kOsDetection), settings.os_detection ? "true" : "false");
    co_await set_app_setting(tx, std::string(keys::kTheme), settings.theme);
    co_await tx.commit();
  }
  log::info(log::kSettings, "settings saved: {}", debug_form(settings));
  co_return co_await load_settings(pool);
}

void to_json(Json& j, const Settings& s) { j = Json{{"osDetection", s.os_detection}, {"theme", s.theme}}; }

void from_json(const Json& j, Settings& s) {
  if (!j.is_object()) throw JsonShapeError("invalid type: expected struct Settings");
  // The written return type matters: without it the lambda would return a copy. The references
  // point into j.
  auto field = [&](const char* name) -> const Json& {
    auto it = j.find(name);
    if (it == j.end()) throw JsonShapeError(fmt::format("missing field `{}`", name));
    return *it;
  };
  const Json& os = field("osDetection");
  const Json& theme = field("theme");
  if (!os.is_boolean()) throw JsonShapeError("invalid type for `osDetection`: expected a boolean");
  if (!theme.is_string()) throw JsonShapeError("invalid type for `theme`: expected a string");
  // Assigned only after both checks, so a throw leaves s as it was.
  s = {os.get<bool>(), theme.get<std::string>()};
}

namespace {

// Text in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up do not count as below 0x20 and UTF-8 text passes through
  // unchanged.
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string debug_form(const Settings& s) {
  return fmt::format("Settings {{ os_detection: {}, theme: {} }}", s.os_detection ? "true" : "false",
                     debug_quoted(s.theme));
}

}  // namespace spindlecrest::settings
