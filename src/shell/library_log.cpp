/*
 * Installs a GLib log writer that picks the domain and message out of each record's fields and
 * passes them to the program's log at a matching level.
 */
#include "shell/library_log.hpp"

#include <glib.h>

#include <string_view>

#include "core/log.hpp"

namespace spindlecrest {

namespace {

GLogWriterOutput write_line(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain, message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    // GLib marks zero-terminated text with length -1; a sized field may lack the terminator that
    // the string_view conversion relies on.
    if (fields[i].length != -1) continue;  // only text fields are read
    const char* value = static_cast<const char*>(fields[i].value);
    if (value == nullptr) continue;
    if (key == "GLIB_DOMAIN") domain = value;
    if (key == "MESSAGE") message = value;
  }
  const auto target = domain.starts_with("WebKit") || domain.starts_with("WEBKIT") ? log::kLibWebkit : log::kLibGtk;
  const auto text = log::safe(message, 2048);
  // A record without a domain is labelled "glib" and goes to the GTK target.
  const auto where = log::safe(domain.empty() ? std::string_view("glib") : domain, 64);
  // The level is a bit mask that may carry extra flags, so bits are tested, most severe first,
  // instead of comparing whole values.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    log::error(target, "{}: {}", where, text);
  } else if (level & G_LOG_LEVEL_WARNING) {
    log::warn(target, "{}: {}", where, text);
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    log::info(target, "{}: {}", where, text);
  } else {
    log::debug(target, "{}: {}", where, text);
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() { g_log_set_writer_func(write_line, nullptr, nullptr); }

}  // namespace spindlecrest
