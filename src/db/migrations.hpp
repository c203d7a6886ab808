// The numbered migrations carried in the program, and the runner that applies them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "db/pool.hpp"

namespace spindlecrest::db {

// The runner's bookkeeping table: one row per applied migration.
inline constexpr std::string_view kMigrationsTable = "schema_migrations";

struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;  // the text as carried, outbox tokens expanded
  Blob checksum;    // SHA-384 of `sql`, 48 bytes
};

Blob sha384(std::string_view text);

// The carried migrations, in version order (1 to 9).
const std::vector<Migration>& carried_migrations();
// Builds a migration from its text (used by the table above and by tests).
Migration make_migration(std::int64_t version, std::string description, std::string sql);

// The highest version recorded as applied; 0 when the bookkeeping table does not exist.
std::int64_t migrated_version(Connection& c);
Task<std::int64_t> migrated_version(Handle& db);

// Accepts a stored checksum of the same text with other line endings (CR LF or LF), rewriting it
// to the carried one. Does nothing when the bookkeeping table does not exist. Db errors.
void repair_line_ending_checksums(Connection& c, std::span<const Migration> migrations);

// Refuses partially applied, unknown and modified migrations, then applies the missing ones in
// version order, each in a transaction of its own. Migrate errors.
void run_migrations(Connection& c, std::span<const Migration> migrations);

}  // namespace spindlecrest::db
