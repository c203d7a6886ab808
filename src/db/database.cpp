#include "db/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"

namespace spindlecrest::db {

PoolOptions default_pool_options(const std::filesystem::path& file) {
  PoolOptions o;
  o.connection.path = file;
  return o;
}

namespace {

// SQLite gives the -wal and -shm files the main file's mode, so they are owner-only too.
void create_owner_only(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno == EEXIST) return;
  throw AppError::db(fmt::format("could not create {}: {}", file.string(), std::strerror(errno)));
}

}  // namespace

Task<bool> seed_personal_workspace(Pool& pool) {
  // The check and the inserts in one immediate transaction: another opener of the file waits.
  auto tx = co_await pool.begin();
  auto existing = co_await tx.query_opt("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0");
  if (existing) {
    co_await tx.rollback();
    co_return false;
  }
  auto now = now_ms();
  co_await tx.execute(
      "INSERT INTO teams (team_id, name, description, is_personal, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?)",
      new_ulid_string(), "Personal", "Your private vault", now, now);
  co_await tx.execute("INSERT INTO smart_views (id, name, query, position, created_at) VALUES (?, ?, ?, 0, ?)",
                      new_ulid_string(), "Untagged", "is:untagged", now);
  co_await tx.commit();
  co_return true;
}

Task<std::shared_ptr<Pool>> open_database(PoolOptions options, std::span<const Migration> migrations) {
  create_owner_only(options.connection.path);
  auto pool = co_await Pool::open(std::move(options));
  auto [before, after] = co_await pool->with([&](Connection& c) {
    repair_line_ending_checksums(c, migrations);
    std::int64_t from = migrated_version(c);
    run_migrations(c, migrations);
    return std::pair{from, migrated_version(c)};
  });
  if (after != before) log::info(log::kDb, "database migrated from version {} to {}", before, after);
  co_await seed_personal_workspace(*pool);
  co_return pool;
}

Task<std::shared_ptr<Pool>> open_database(std::filesystem::path file) {
  co_return co_await open_database(default_pool_options(file), carried_migrations());
}

Task<void> checkpoint_and_close(Pool& pool, std::chrono::milliseconds wait) {
  try {
    co_await pool.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const AppError&) {
    // The rest of the log is applied at the next open.
  }
  co_await pool.close(wait);
}

}  // namespace spindlecrest::db
