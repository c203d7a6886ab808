/*
 * Keeps a process-wide table of named loggers that share one list of sinks and take their levels
 * from limits on name prefixes. target() creates a logger on first use, and configure() updates
 * existing ones in place, so references already handed out follow the new settings. One mutex
 * guards both the table and the config. Apart from that, safe() turns text into a single line of
 * bounded length.
 */
#include "core/log.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/text.hpp"

namespace spindlecrest::log {

namespace {

struct Registry {
  std::mutex mutex;
  Config config;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Until configure() runs, lines go to stdout.
  Registry() { config.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>()); }
};

Registry& registry() {
  static Registry* r = new Registry();  // lives past static destruction: tasks may log at exit
  return *r;
}

// A prefix counts only up to a "::" boundary: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool covers(std::string_view limit, std::string_view name) {
  if (name.size() < limit.size() || name.compare(0, limit.size(), limit) != 0) return false;
  return name.size() == limit.size() || name.substr(limit.size(), 2) == "::";
}

// The caller holds the registry mutex, which is not recursive; level_for() is the form that takes
// it.
spdlog::level::level_enum level_locked(const Config& config, std::string_view name) {
  // The longest matching limit decides.
  std::size_t best = 0;
  auto level = config.default_level;
  for (const auto& limit : config.limits) {
    // With >=, the later of two equal limits wins.
    if (covers(limit.target, name) && limit.target.size() >= best) {
      best = limit.target.size();
      level = limit.level;
    }
  }
  return level;
}

void apply(const Config& config, spdlog::logger& logger) {
  logger.sinks() = config.sinks;
  logger.set_level(level_locked(config, logger.name()));
  logger.flush_on(spdlog::level::trace);  // every line reaches the file at once
}

}  // namespace

void configure(Config config) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.config = std::move(config);
  for (auto& [name, logger] : r.loggers) apply(r.config, *logger);
}

spdlog::logger& target(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return *it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name));
  apply(r.config, *logger);
  return *r.loggers.emplace(std::string(name), std::move(logger)).first->second;
}

spdlog::level::level_enum level_for(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return level_locked(r.config, name);
}

void flush() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& sink : r.config.sinks) sink->flush();
}

// flush() takes the registry mutex, so code holding it must not call this.
void panic(std::string_view description) {
  error(kLib, "panic: {}", description);
  flush();
}

std::string safe(std::string_view text, std::size_t max_bytes) {
  // Repaired first, because the length of each code point is read from its lead byte below.
  const std::string valid = replace_invalid_utf8(text);
  std::string out;
  out.reserve(std::min(valid.size(), max_bytes) + 3);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    std::string piece;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      piece = fmt::format("\\x{:02x}", c);
    } else {
      // A whole code point, so a cut never splits one.
      std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      piece = valid.substr(i, len);
      i += piece.size() - 1;
    }
    // The limit applies to the escaped text, and the dots come on top: with max_bytes 4, "abc" and
    // a newline give "abc...".
    if (out.size() + piece.size() > max_bytes) {
      out += "...";
      return out;
    }
    out += piece;
  }
  return out;
}

}  // namespace spindlecrest::log
