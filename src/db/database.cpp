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

namespace {

// SQLite's own check of every page, without the slower cross-check of each index against its
// table; the first problem found ends it.
void check_pages(Connection& c, StoreHealth& health) {
  auto rows = c.query("PRAGMA quick_check(1)");
  const std::string first = rows.empty() ? "no answer" : rows[0].get<std::string>(0);
  if (first != "ok") health.report("quick_check: " + first);
}

// A file whose format mark or migration record is ahead of this build's migrations was written by
// a newer build: it is left as it is.
void refuse_newer_build(Connection& c, std::span<const Migration> migrations, const std::filesystem::path& file) {
  const std::int64_t known = migrations.empty() ? 0 : migrations.back().version;
  const std::int64_t applied = migrated_version(c);
  if (applied > known) {
    throw OpenRefused(
        Refusal::NewerBuild, ErrorKind::Migrate,
        fmt::format("migration {} was previously applied but is missing in the resolved migrations", applied), file);
  }
  const auto mark = c.query("PRAGMA user_version").at(0).get<std::int64_t>(0);
  if (mark > known) {
    throw OpenRefused(
        Refusal::NewerBuild, ErrorKind::Migrate,
        fmt::format("the file is marked as version {} of the library, this build knows up to {}", mark, known), file);
  }
}

// The format mark a later build reads: the last migration this build applied.
void mark_version(Connection& c, std::span<const Migration> migrations) {
  if (migrations.empty()) return;
  const std::int64_t known = migrations.back().version;
  if (c.query("PRAGMA user_version").at(0).get<std::int64_t>(0) < known) {
    c.execute(fmt::format("PRAGMA user_version = {}", known));
  }
}

}  // namespace

Task<std::shared_ptr<Pool>> open_database(PoolOptions options, std::span<const Migration> migrations) {
  const std::filesystem::path file = options.connection.path;
  create_owner_only(file);
  if (!options.connection.health) options.connection.health = std::make_shared<StoreHealth>(file);
  const auto health = options.connection.health;
  std::shared_ptr<Pool> pool;
  std::exception_ptr failed;
  std::int64_t before = 0;
  std::int64_t after = 0;
  try {
    pool = co_await Pool::open(std::move(options));
    auto [from, to] = co_await pool->with([&](Connection& c) {
      check_pages(c, *health);
      if (health->damaged()) throw health->refusal();
      refuse_newer_build(c, migrations, file);
      repair_line_ending_checksums(c, migrations);
      std::int64_t at_start = migrated_version(c);
      run_migrations(c, migrations);
      mark_version(c, migrations);
      return std::pair{at_start, migrated_version(c)};
    });
    before = from;
    after = to;
  } catch (const AppError&) {
    failed = std::current_exception();
  }
  if (failed) {
    if (pool) co_await pool->close();
    // A damaged file is refused whatever statement found it; the copy is kept by then.
    if (health->damaged()) throw OpenRefused(Refusal::Damaged, ErrorKind::Db, health->refusal().text(), file);
    std::rethrow_exception(failed);
  }
  if (after != before) log::info(log::kDb, "database migrated from version {} to {}", before, after);
  co_await seed_personal_workspace(*pool);
  co_return pool;
}

Task<std::shared_ptr<Pool>> open_database(std::filesystem::path file) {
  co_return co_await open_database(default_pool_options(file), carried_migrations());
}

Task<void> checkpoint_and_close(Pool& pool, std::chrono::milliseconds wait) {
  // A damaged file gets no checkpoint: its log stays beside it, as the copy has it.
  if (pool.health().damaged()) {
    co_await pool.close(wait);
    co_return;
  }
  try {
    co_await pool.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const AppError&) {
    // The rest of the log is applied at the next open.
  }
  co_await pool.close(wait);
}

}  // namespace spindlecrest::db
