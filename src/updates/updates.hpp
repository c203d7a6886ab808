// The update checker and installer: the managed state, the settings readers, one check, the
// background loop, the status, the settings command and the install.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/locks.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "state/shell.hpp"
#include "updates/feed.hpp"

namespace spindlecrest {
struct AppState;
}

namespace spindlecrest::updates {

enum class UpdateChannel { Stable, Beta };
std::string_view channel_text(UpdateChannel c);
std::optional<UpdateChannel> channel_from_text(std::string_view text);

// How this copy was packaged; only an AppImage replaces itself on Linux.
enum class BundleKind { None, Deb, Rpm, AppImage, Msi, Nsis };
std::optional<std::string_view> bundle_text(BundleKind b);
// "none" and the kinds' texts; anything else reads as None.
BundleKind bundle_from_text(std::string_view text);
bool can_install(BundleKind b);

// The release the last successful check found, kept whole for the installer.
struct FoundRelease {
  OfferedRelease offered;
  UpdateChannel channel = UpdateChannel::Stable;
};

// The front-end's view of a found release.
struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::int64_t> date;
};
AvailableUpdate available_update_of(const FoundRelease& release);
Json available_update_json(const AvailableUpdate& update);

struct UpdatesConfig {
  std::string endpoint;    // address with its path template
  std::string public_key;  // base64 of a minisign public-key file; empty: no key
  std::string ca_file;     // PEM to trust for the feed instead of the system's; empty: the system's
  std::string site_host;
  std::string download_page;  // the address the page sends users to for a new version
  BundleKind bundle = BundleKind::None;
  std::string current_version;
  std::string arch;
  std::optional<std::string> appimage;  // $APPIMAGE of this process
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds first_wait{30000};
  std::chrono::milliseconds interval{3600000};
  long low_speed_limit = 1024;  // bytes per second, over low_speed_time
  std::chrono::seconds low_speed_time{60};
  std::uint64_t max_download = std::uint64_t{1} << 30;
};

// The HTTP options of a feed request or a download.
HttpOptions http_options(const UpdatesConfig& config, std::chrono::milliseconds timeout);

// The build settings, this process's architecture and $APPIMAGE.
UpdatesConfig default_updates_config();

// What the install and the check call outside this unit; tests put recorders in.
struct UpdateSeams {
  std::function<Task<void>(AppState&)> stop_networking;
  std::function<Task<void>(AppState&)> start_networking;
  // Replaces the process with `target`; throws AppError when it cannot. (A recorder returns.)
  std::function<void(const std::filesystem::path& target)> restart;
  // Emits "update-available" with the payload; failures are ignored by the caller.
  std::function<void(const Json& payload)> emit_available;
};
UpdateSeams default_update_seams();

class Updates {
 public:
  explicit Updates(UpdatesConfig config, UpdateSeams seams = default_update_seams());

  UpdatesConfig config;
  UpdateSeams seams;
  Guarded<std::optional<FoundRelease>> found_release{"updates lock"};
  AsyncSignal wake_up;
  AsyncMutex check_lock{"check lock"};
  // Held while the settings are written and while a check commits what it found.
  AsyncMutex settings_lock{"updates settings lock"};
  // Bumped by a channel change; read and written under settings_lock.
  std::uint64_t settings_generation = 0;

  // Ends update_check_loop at its next wait.
  void stop();
  bool stopping() const { return stopping_; }
  AsyncSignal& stopped_signal() { return stop_; }

 private:
  std::atomic<bool> stopping_{false};
  AsyncSignal stop_;
};

// ---- settings readers (a database failure is passed on as the Db error)

Task<std::optional<bool>> read_updates_enabled(db::Handle& db);
Task<UpdateChannel> read_update_channel(db::Handle& db, std::string_view current_version);
Task<std::optional<std::int64_t>> read_last_check(db::Handle& db);
// A signed decimal 64-bit integer: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_last_check(std::string_view text);

// ---- checking

// One check; the found release's view, or none.
Task<std::optional<AvailableUpdate>> run_update_check(AppState& state, Updates& updates);
// The background loop; returns only after Updates::stop.
Task<void> update_check_loop(std::shared_ptr<AppState> state, std::shared_ptr<Updates> updates);
Task<Json> update_status_of(AppState& state, Updates& updates);
Task<Json> configure_updates(AppState& state, Updates& updates, bool enabled, UpdateChannel channel);

// ---- installing

struct UpdateProgress {
  enum class Kind { Downloading, Installing } kind = Kind::Downloading;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
Json update_progress_json(const UpdateProgress& p);

// Downloads, verifies, replaces the AppImage and restarts; returns only when the restart seam does.
Task<void> install_update(AppState& state, Updates& updates, std::shared_ptr<Channel> channel);

// The default restart: every descriptor above 2 marked close-on-exec, then execv of `target`
// with this process's own arguments. Throws AppError Io when execv fails.
void restart_into(const std::filesystem::path& target);

}  // namespace spindlecrest::updates
