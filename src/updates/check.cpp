// One update check and the background loop.
#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "updates/semver.hpp"
#include "updates/updates.hpp"

namespace spindlecrest::updates {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// A check that keeps meeting a channel change gives up after this many requests.
constexpr int kCheckAttempts = 3;

// The log line gets the reason through log::safe, while the thrown error carries it unaltered.
[[noreturn]] void check_failed(std::string_view why) {
  log::warn(log::kUpdates, "update check failed: {}", log::safe(why));
  throw AppError::net(fmt::format("Couldn't check for updates: {}", why));
}

// Asks the feed; none when nothing other than the running version is offered.
std::optional<OfferedRelease> ask_feed(const UpdatesConfig& config, const std::string& url) {
  auto answer = http_get(http_options(config, config.check_timeout), url, kMaxDescription);
  if (answer.status == 204) return std::nullopt;
  if (answer.status != 200) throw AppError::net(fmt::format("feed answered HTTP {}", answer.status));
  auto offered = parse_release(answer.body, config.arch);
  if (!offered) return std::nullopt;
  auto running = parse_semver(config.current_version);
  auto version = parse_semver(offered->version);
  // parse_release() has already refused an offer whose version does not parse, so only an
  // unreadable running version skips this comparison, and the offer then stands.
  if (running && version && !is_other_version(*running, *version)) return std::nullopt;
  return offered;
}

}  // namespace

// check_lock makes checks run one at a time. settings_lock is held only around the settings work
// and not during the request, so a slow feed does not block a settings change; the generation
// number reveals a change made meanwhile.
Task<std::optional<AvailableUpdate>> run_update_check(AppState& state, Updates& updates) {
  auto check_guard = co_await updates.check_lock.lock();
  for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
    std::uint64_t generation = 0;
    UpdateChannel channel{};
    {
      auto guard = co_await updates.settings_lock.lock();
      // Generation and channel are read under one lock, so the number belongs to the channel that
      // is asked for.
      generation = updates.settings_generation;
      channel = co_await read_update_channel(*state.db, updates.config.current_version);
    }
    auto url = feed_address(updates.config.endpoint, updates.config.arch, updates.config.current_version,
                            channel_text(channel));
    std::optional<OfferedRelease> offered;
    std::optional<std::string> failure;
    try {
      auto config = updates.config;
      // The closure owns its config and url because it runs on the blocking pool.
      auto ask = [config = std::move(config), url] { return ask_feed(config, url); };
      offered = co_await run_blocking(std::move(ask));
    } catch (const AppError& e) {
      failure = e.text();
    }
    if (failure) check_failed(*failure);

    auto guard = co_await updates.settings_lock.lock();
    // With generation 4 read before the request and 5 found now, the answer may be for the wrong
    // channel: it is thrown away and the next attempt reads the settings again. The guard then
    // stays held until the result is stored.
    if (updates.settings_generation != generation) continue;
    // Reached only after a usable answer, so a failed check leaves the old time and does not count
    // as recent.
    co_await settings::set_app_setting(*state.db, std::string(settings::keys::kUpdatesLastCheck),
                                       std::to_string(now_ms()));
    std::optional<FoundRelease> found;
    std::optional<AvailableUpdate> view;
    if (offered) {
      found = FoundRelease{std::move(*offered), channel};
      view = available_update_of(*found);
      log::info(log::kUpdates, "update available: {} ({})", log::safe(view->version), channel_text(channel));
    } else {
      log::info(log::kUpdates, "no update available ({})", channel_text(channel));
    }
    {
      auto held = updates.found_release.lock();
      *held = std::move(found);
    }
    if (view) {
      try {
        updates.seams.emit_available(available_update_json(*view));
      } catch (...) {
        // An event that cannot be emitted is dropped.
      }
    }
    co_return view;
  }
  check_failed("the update channel changed during the check");
}

// The shared pointers are taken by value so that the coroutine keeps both objects alive across its
// waits.
Task<void> update_check_loop(std::shared_ptr<AppState> state, std::shared_ptr<Updates> updates) {
  co_await updates->stopped_signal().wait_for(updates->config.first_wait);
  while (!updates->stopping()) {
    bool enabled = false;
    try {
      enabled = (co_await read_updates_enabled(*state->db)) == true;
    } catch (const AppError&) {
      // A settings read failure counts as off.
    }
    if (enabled) {
      std::optional<std::int64_t> last;
      try {
        last = co_await read_last_check(*state->db);
      } catch (const AppError&) {
        // Counts as no last check.
      }
      const auto now = now_ms();
      // A last check in the future, as after the clock was set back, is not recent. At 86,399,999
      // ms of age the check is skipped; at 86,400,000 it runs.
      const bool recent = last && now >= *last && now - *last < kDayMs;
      if (!recent) {
        try {
          co_await run_update_check(*state, *updates);
        } catch (const AppError&) {
          // Logged inside; the loop goes on.
        }
      }
    }
    // A stop may have come during the check, so it is looked for again before the long wait.
    if (updates->stopping()) break;
    co_await updates->wake_up.wait_for(updates->config.interval);
  }
}

}  // namespace spindlecrest::updates
