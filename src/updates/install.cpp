// Download, signature check, replacement of the AppImage and the restart.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/small_file.hpp"
#include "state/app_state.hpp"
#include "updates/minisign.hpp"
#include "updates/updates.hpp"

namespace spindlecrest::updates {

namespace fs = std::filesystem;

namespace {

// Reads errno when called, so it must come right after the call that failed.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The AppImage this process runs from: an absolute path to a regular file.
fs::path install_target(const std::optional<std::string>& appimage) {
  if (!appimage || appimage->empty()) throw AppError::validation("APPIMAGE is not set");
  fs::path target(*appimage);
  if (!target.is_absolute()) throw AppError::validation("APPIMAGE is not an absolute path");
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused: the later rename would replace
  // the link itself and not the file behind it.
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw AppError::validation(fmt::format("{} is not a regular file", target.string()));
  }
  return target;
}

// The download's file beside the target; removed unless it was renamed into place.
class StagedFile {
 public:
  explicit StagedFile(const fs::path& target) {
    // The same folder means the same file system, which rename() needs to swap the file in one
    // step. For "App.AppImage" the name is ".App.AppImage.update-" plus six characters that
    // mkstemp writes into pattern, hence path_ is set afterwards.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) throw AppError::io(errno_text("could not create the download file"));
    path_ = pattern;
  }
  // One object owns the descriptor and the path; a copy would close and unlink them a second time.
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { discard(); }

  // Closes and removes the file unless it was placed.
  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!placed_) ::unlink(path_.c_str());
    // Makes a second call, or the destructor after it, do nothing, so a later file of the same
    // name is not removed.
    placed_ = true;
  }

  void write(std::span<const std::uint8_t> piece) {
    // write() may take only part: of 4,096 bytes it may accept 1,000, and the loop goes on with
    // the other 3,096. An interrupted call is simply repeated.
    while (!piece.empty()) {
      auto n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw AppError::io(errno_text("could not write the download"));
      }
      piece = piece.subspan(static_cast<std::size_t>(n));
    }
  }

  // fsync, mode 0755, rename over the target, fsync of the folder.
  void place(const fs::path& target) {
    // The content must be on disk before the rename, or a crash could leave the target's name on a
    // partial file. mkstemp creates the file without execute permission, so the mode is also set
    // beforehand.
    if (::fsync(fd_) != 0) throw AppError::io(errno_text("could not flush the download"));
    if (::fchmod(fd_, 0755) != 0) throw AppError::io(errno_text("could not make the download executable"));
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throw AppError::io(errno_text(fmt::format("could not replace {}", target.string())));
    }
    // Set as soon as the rename succeeds, since nothing is left to remove under path_.
    placed_ = true;
    ::close(std::exchange(fd_, -1));
    // Makes the rename itself last through a crash. If this throws, the target has already been
    // replaced.
    sync_folder(target.parent_path());
  }

 private:
  int fd_ = -1;
  fs::path path_;
  bool placed_ = false;
};

// Above this many bytes not yet taken by the page, "downloading" counts are skipped: the next one
// carries the running total, so a slow page falls behind by nothing but intermediate counts.
constexpr std::size_t kProgressHighWater = 64 * 1024;

void send_update_progress(Channel& channel, const UpdateProgress& p) {
  try {
    // Only counts are skipped; the "installing" message is sent however much is queued.
    if (p.kind == UpdateProgress::Kind::Downloading && channel.queued_bytes() > kProgressHighWater) return;
    channel.send(update_progress_json(p));
  } catch (...) {
    // A page that went away misses the progress.
  }
}

// Streams the release into a staged file, hashing as it goes, then checks the signature.
std::shared_ptr<StagedFile> download_verified(const UpdatesConfig& config, const MinisignKey& key,
                                              const MinisignSignature& signature, const std::string& url,
                                              const fs::path& target, Channel& channel) {
  // The file is handed back only after the signature has been verified. Any exception before that
  // drops the last reference, and the destructor deletes it.
  auto staged = std::make_shared<StagedFile>(target);
  FileHasher hasher;
  auto on_piece = [&](std::span<const std::uint8_t> piece, std::uint64_t downloaded,
                      std::optional<std::uint64_t> total) {
    staged->write(piece);
    // Hashes the same bytes that were just written, so the check needs no second read of the file.
    hasher.update(piece);
    send_update_progress(channel, {UpdateProgress::Kind::Downloading, downloaded, total});
  };
  // Zero switches off the limit on total time, as a large download may rightly take long.
  http_download(http_options(config, std::chrono::milliseconds(0)), url, config.max_download, on_piece);
  verify_minisign(key, signature, hasher.finish());
  return staged;
}

// Arguments in this file each end with a zero byte: "app\0--x\0" gives "app" and "--x", and an
// empty argument between two others is kept. An unreadable file gives an empty list.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void mark_descriptors_cloexec() {
  // Descriptors 0 to 2 stay open for the new program. When the kernel refuses this call, the loop
  // below marks each open descriptor by itself.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace

Json update_progress_json(const UpdateProgress& p) {
  Json j = Json::object();
  if (p.kind == UpdateProgress::Kind::Installing) {
    j["kind"] = "installing";
    return j;
  }
  j["kind"] = "downloading";
  j["downloaded"] = p.downloaded;
  j["total"] = p.total ? Json(*p.total) : Json(nullptr);
  return j;
}

// Returns only by throwing, since a successful execv replaces the process. The new program gets
// this one's arguments, or just its own path when they could not be read.
void restart_into(const fs::path& target) {
  auto args = own_arguments();
  if (args.empty()) args.push_back(target.string());
  std::vector<char*> argv;
  // args must not change from here on: argv points into its strings, and growing the vector could
  // move them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Close-on-exec rather than closed: a failed execv leaves this process whole.
  mark_descriptors_cloexec();
  ::execv(target.c_str(), argv.data());
  throw AppError::io(errno_text(fmt::format("could not start {}", target.string())));
}

// Downloads and verifies while networking still runs, so a failure up to there disturbs nothing.
// Only then does it stop networking, settle the database, swap the file and restart; an AppError
// in the swap or restart brings networking back before it is reported.
Task<void> install_update(AppState& state, Updates& updates, std::shared_ptr<Channel> channel) {
  const auto config = updates.config;
  if (!can_install(config.bundle)) {
    throw AppError::validation("This copy can't update itself. Download the new version from " + config.site_host);
  }
  std::optional<FoundRelease> release;
  {
    auto found = updates.found_release.lock();
    // Copied so that the lock is not held across the download and a check finishing meanwhile
    // cannot change which release is installed.
    release = *found;
  }
  if (!release) throw AppError::not_found("update");

  fs::path target;
  try {
    target = install_target(config.appimage);
  } catch (const AppError& e) {
    throw AppError::validation(fmt::format("Couldn't install the update: {}", e.display()));
  }

  const auto& version = release->offered.version;
  log::info(log::kUpdates, "downloading update {}", log::safe(version));
  std::shared_ptr<StagedFile> staged;
  std::optional<std::string> failure;
  try {
    // Key and signature are parsed before the transfer, so a bad one costs no download.
    if (config.public_key.empty()) throw AppError::crypto("this build has no update signing key");
    auto key = parse_minisign_key_base64(config.public_key);
    auto signature = parse_minisign_signature_base64(release->offered.signature);
    auto fetch = [config, key, signature, url = release->offered.url, target, channel] {
      return download_verified(config, key, signature, url, target, *channel);
    };
    staged = co_await run_blocking(std::move(fetch));
  } catch (const AppError& e) {
    failure = e.text();
  }
  if (failure) {
    log::error(log::kUpdates, "update download failed: {}", log::safe(*failure));
    throw AppError::net(fmt::format("Couldn't download the update: {}", *failure));
  }

  send_update_progress(*channel, {UpdateProgress::Kind::Installing});
  log::info(log::kUpdates, "installing update {}", log::safe(version));
  co_await updates.seams.stop_networking(state);
  try {
    // Moves the write-ahead log into the database file and empties it.
    co_await state.db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const AppError&) {
    // What the checkpoint leaves is applied at the next open.
  }
  // A successful execv discards whatever is still buffered in this process.
  log::flush();

  try {
    // Removed here on failure, before the error is reported: the lambda's copy may outlive it.
    auto place = [staged, target] {
      try {
        staged->place(target);
      } catch (...) {
        staged->discard();
        throw;
      }
    };
    co_await run_blocking(std::move(place));
    staged.reset();
    // If this throws an AppError, the new file stays in place and the old process carries on with
    // networking started again.
    updates.seams.restart(target);
    co_return;
  } catch (const AppError& e) {
    failure = e.text();
  }
  staged.reset();
  log::error(log::kUpdates, "update install failed: {}", log::safe(*failure));
  // Stands outside the handler because C++ does not allow co_await inside a catch block; that is
  // why the text was kept in failure.
  co_await updates.seams.start_networking(state);
  throw AppError::validation(fmt::format("Couldn't install the update: {}", *failure));
}

}  // namespace spindlecrest::updates
