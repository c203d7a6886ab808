// Logging by target. Every line goes through a named logger whose level is set by the
// per-target limits; the sinks are configured once at start (app/logging).
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spindlecrest::log {

// Targets of the program's own lines.
inline constexpr std::string_view kLib = "spindlecrest_lib";
inline constexpr std::string_view kCommands = "spindlecrest_lib::commands";
inline constexpr std::string_view kDb = "spindlecrest_lib::db";
inline constexpr std::string_view kSettings = "spindlecrest_lib::settings";
inline constexpr std::string_view kUpdates = "spindlecrest_lib::updates";
inline constexpr std::string_view kSecurity = "spindlecrest_lib::security";
inline constexpr std::string_view kPairing = "spindlecrest_lib::security::pairing";
inline constexpr std::string_view kMembership = "spindlecrest_lib::membership";
inline constexpr std::string_view kOplog = "spindlecrest_lib::oplog";
inline constexpr std::string_view kNet = "spindlecrest_lib::net";
inline constexpr std::string_view kSync = "spindlecrest_lib::net::sync";
inline constexpr std::string_view kSsh = "spindlecrest_lib::ssh";
inline constexpr std::string_view kSshSession = "spindlecrest_lib::ssh::session";
inline constexpr std::string_view kSshDetect = "spindlecrest_lib::ssh::detect";
inline constexpr std::string_view kUi = "ui";

// Targets the libraries' own lines are written under (limited to warnings).
inline constexpr std::string_view kLibSsh = "libssh";
inline constexpr std::string_view kLibSqlite = "sqlite";
inline constexpr std::string_view kLibQuic = "ngtcp2";
inline constexpr std::string_view kLibTls = "gnutls";
inline constexpr std::string_view kLibP2p = "p2p";
inline constexpr std::string_view kLibDns = "dns";
inline constexpr std::string_view kLibDiscovery = "mdns";
inline constexpr std::string_view kLibGtk = "gtk";
inline constexpr std::string_view kLibWebkit = "webkit";

struct Limit {
  std::string target;  // applies to this target and every "target::..." below it
  spdlog::level::level_enum level;
};

struct Config {
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<Limit> limits;
};

// Replaces the sinks and levels of every logger, present and future.
void configure(Config config);

// The logger of a target, created on first use.
spdlog::logger& target(std::string_view name);

// The level a target is limited to under the current configuration.
spdlog::level::level_enum level_for(std::string_view name);

void flush();

// Outside text (a peer's id or error, a file or host name, a server's banner) made fit for one log
// line: line breaks, tabs and other control characters escaped ("\\n", "\\x1b"), ill-formed UTF-8
// as U+FFFD, and cut to at most `max_bytes` bytes of the escaped form (then "..." follows).
std::string safe(std::string_view text, std::size_t max_bytes = 512);

template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  target(t).info(f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  target(t).warn(f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  target(t).error(f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  target(t).debug(f, std::forward<A>(a)...);
}

// Logs "panic: {}" at Error under spindlecrest_lib and flushes.
void panic(std::string_view description);

}  // namespace spindlecrest::log
