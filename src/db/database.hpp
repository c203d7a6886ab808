// The database file: open it as a pool, migrate it, seed the Personal workspace; checkpoint and
// close it at exit.
#pragma once

#include <filesystem>
#include <memory>

#include "core/runtime.hpp"
#include "db/health.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"

namespace spindlecrest::db {

inline constexpr std::string_view kDatabaseFile = "spindlecrest.db";

// The pool settings of the program: 8 connections, 30 s to acquire, 600 s idle, 1800 s lifetime,
// 5 s busy timeout, 100 cached statements per connection.
PoolOptions default_pool_options(const std::filesystem::path& file);

// Creates the file (owner-only) when missing, opens the pool, checks every page (quick_check),
// refuses a file of a newer build, repairs line-ending checksums, migrates, marks the file with
// the last migration (user_version), logs "database migrated from version {} to {}" when the
// version moved, and creates the Personal workspace and the "Untagged" smart view when no live
// Personal workspace exists. Db errors for the file and its statements, Migrate errors for the
// migration run; a damaged file or one of a newer build is an OpenRefused, the file left as it
// was (a damaged one copied beside it first).
Task<std::shared_ptr<Pool>> open_database(std::filesystem::path file);
Task<std::shared_ptr<Pool>> open_database(PoolOptions options, std::span<const Migration> migrations);

// The first-run step on its own: creates the Personal workspace and the default smart view
// when no live Personal workspace exists, checked and written in one immediate transaction.
// True when it created them.
Task<bool> seed_personal_workspace(Pool& pool);

// "PRAGMA wal_checkpoint(TRUNCATE)" (its failure ignored; none on a damaged file), then closes the pool.
Task<void> checkpoint_and_close(Pool& pool, std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace spindlecrest::db
