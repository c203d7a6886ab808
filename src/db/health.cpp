/*
 * Recognises SQLite's corruption codes and, on the first report of damage, sets aside a copy of
 * the database and its log, writes a log entry and passes the user's message to the listener. An
 * atomic flag lets one report through, while the mutex guards the copy's path, its error and the
 * listener. A caller asking for the refusal text during the copy therefore waits for its outcome.
 * A listener has to be registered before the first report, since later reports return at once.
 */
#include "db/health.hpp"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"

namespace spindlecrest::db {

namespace fs = std::filesystem;

bool is_corruption(int sqlite_code) {
  // The low byte of an extended code is its primary code: 267 & 0xff is 11, SQLITE_CORRUPT.
  const int primary = sqlite_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

namespace {

fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

// Two missing files count as equal, one missing as different. The size test spares reading unequal
// files and is needed by the comparison below, which does not look for the end of the second
// stream.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool a_there = fs::exists(a, ec);
  const bool b_there = fs::exists(b, ec);
  if (!a_there || !b_there) return a_there == b_there;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb));
}

// A write-ahead log of no bytes holds nothing; it is neither copied nor compared.
bool has_log(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(with_suffix(file, "-wal"), ec);
  return !ec && size > 0;
}

// "spindlecrest.db" is copied to "spindlecrest-damaged-2026-12-17T12-30-05Z.db", and its log to
// that name with "-wal", so that the copy opens as the file was. A start that finds the same bytes
// again reuses the earlier copy.
fs::path keep_copy(const fs::path& file) {
  const fs::path dir = file.parent_path();
  const std::string prefix = file.stem().string() + "-damaged-";
  std::error_code ec;
  // A directory that cannot be listed gives an empty loop, and a new copy is made.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    // The extension test also passes over the logs of earlier copies, whose extension is ".db-wal"
    // and not ".db".
    if (!name.starts_with(prefix) || entry.path().extension() != file.extension()) continue;
    // Database and log must both match: the same main file with another log is another state and
    // earns its own copy.
    const bool logs_match = has_log(file) ? same_bytes(with_suffix(file, "-wal"), with_suffix(entry.path(), "-wal"))
                                          : !has_log(entry.path());
    if (logs_match && same_bytes(file, entry.path())) return entry.path();
  }
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", &utc);
  fs::path target = dir / (prefix + stamp + file.extension().string());
  // A name already taken within the same second gets "-2", then "-3", before the extension.
  for (int n = 2; fs::exists(target, ec); ++n) {
    target = dir / fmt::format("{}{}-{}{}", prefix, stamp, n, file.extension().string());
  }
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  // Throws on failure, as no error code is passed; report() catches it and keeps the reason.
  fs::copy_file(file, target);
  fs::permissions(target, owner_only);
  if (has_log(file)) {
    fs::copy_file(with_suffix(file, "-wal"), with_suffix(target, "-wal"));
    fs::permissions(with_suffix(target, "-wal"), owner_only);
  }
  return target;
}

}  // namespace

std::string damage_text(const fs::path& file, const std::optional<fs::path>& copy) {
  std::string kept = copy ? fmt::format(" A copy of it as it was found is kept at {}.", copy->string())
                          : std::string(" No copy of it could be kept: copy it somewhere safe yourself.");
  return fmt::format(
      "The library file is damaged ({}). Spindlecrest writes nothing more into it and repairs nothing in it.{} "
      "Close Spindlecrest and put back the file from a backup; your paired devices and teams still hold their "
      "copies of the records.",
      file.string(), kept);
}

void StoreHealth::report(std::string_view cause) {
  std::function<void(const std::string&)> listener;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // The exchange lets exactly one caller go on. The flag is up before the copying starts, so
    // damaged() is already true meanwhile.
    if (damaged_.exchange(true, std::memory_order_acq_rel)) return;
    try {
      copy_ = keep_copy(file_);
    } catch (const std::exception& e) {
      copy_error_ = e.what();
    }
    text = damage_text(file_, copy_);
    // Taken under the lock but called after its release, so the listener can call refusal() or
    // copy() without deadlock.
    listener = listener_;
  }
  log::error(log::kDb, "the database {} is damaged ({}); it takes no more writes; {}", log::safe(file_.string()),
             log::safe(cause),
             copy_ ? fmt::format("a copy of it as found is at {}", log::safe(copy_->string()))
                   : fmt::format("no copy could be made: {}", log::safe(copy_error_)));
  if (listener) listener(text);
}

// Meant for after a report: before one, the text would say that no copy could be kept.
AppError StoreHealth::refusal() const {
  std::lock_guard lock(mutex_);
  return AppError::db(damage_text(file_, copy_));
}

std::optional<fs::path> StoreHealth::copy() const {
  std::lock_guard lock(mutex_);
  return copy_;
}

void StoreHealth::on_damage(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

}  // namespace spindlecrest::db
