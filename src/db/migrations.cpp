/*
 * Builds an ordered list of migrations from SQL embedded in the program and brings a database up
 * to it, recording each applied version with a SHA-384 checksum in a bookkeeping table. A run
 * first holds the recorded rows against the list, then applies what is missing, each migration in
 * a transaction of its own together with its record. Line-ending repair has to come before the
 * run, which refuses a checksum that differs for whatever reason. Reading the migrated version
 * changes nothing and works on a new file too.
 */
#include "db/migrations.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "core/log.hpp"
#include "db/outbox.hpp"

namespace spindlecrest::db {

// The migration files, embedded at build time (migrations_data.cpp).
extern const std::pair<std::string_view, std::string_view> kMigrationFiles[];
// The array is declared without a size here, so its length has to come separately.
extern const std::size_t kMigrationFiles_count;

Blob sha384(std::string_view text) {
  Blob out(SHA384_DIGEST_LENGTH);
  SHA384(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// The checksum is taken from `m.sql` because the parameter has been moved from by then. It covers
// the SQL alone: rewording a description does not upset databases that already ran the migration.
Migration make_migration(std::int64_t version, std::string description, std::string sql) {
  Migration m{version, std::move(description), std::move(sql), {}};
  m.checksum = sha384(m.sql);
  return m;
}

namespace {

// "0004_forwards_and_cert_authorities.sql" is version 4, "forwards and cert authorities".
Migration from_file(std::string_view name, std::string_view text) {
  auto underscore = name.find('_');
  auto dot = name.rfind(".sql");
  if (underscore == std::string_view::npos || dot == std::string_view::npos) {
    throw std::logic_error("bad migration file name " + std::string(name));
  }
  // Leading zeros fall away, so "0004" gives 4. A prefix that does not start with a number makes
  // stoll throw.
  std::int64_t version = std::stoll(std::string(name.substr(0, underscore)));
  std::string description(name.substr(underscore + 1, dot - underscore - 1));
  for (auto& ch : description) {
    if (ch == '_') ch = ' ';
  }
  // Tokens are expanded before the checksum is taken, so a change in what they expand to counts as
  // a modified migration wherever it was already applied.
  return make_migration(version, std::move(description), expand_outbox_tokens(text, version));
}

// Scans from left to right and does not look at inserted text again, so replacing "\n" with "\r\n"
// comes to an end. `from` must not be empty, or the position would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Asked before the table is read, since a new database does not have it and the query would fail.
bool bookkeeping_exists(Connection& c) {
  auto rows = c.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", kMigrationsTable);
  return !rows.empty();
}

// The pointer leads into the caller's span and is valid as long as that is; null means this build
// does not know the version.
const Migration* find_version(std::span<const Migration> migrations, std::int64_t version) {
  for (const auto& m : migrations) {
    if (m.version == version) return &m;
  }
  return nullptr;
}

void check_applied(const Migration& m, const Blob& checksum) {
  if (checksum != m.checksum) {
    throw AppError::migrate(fmt::format("migration {} was previously applied but has been modified", m.version));
  }
}

}  // namespace

// Built on the first call and kept for the life of the program. A bad file name throws from there,
// and the next call tries again.
const std::vector<Migration>& carried_migrations() {
  static const std::vector<Migration> all = [] {
    std::vector<Migration> out;
    for (std::size_t i = 0; i < kMigrationFiles_count; ++i) {
      out.push_back(from_file(kMigrationFiles[i].first, kMigrationFiles[i].second));
    }
    // Migrations are applied in list order, and open_database takes the last entry as the newest
    // version.
    std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    return out;
  }();
  return all;
}

// Gives 0 when there is no table or no successful row; MAX over no rows is NULL, hence the
// COALESCE. Failed rows are left out.
std::int64_t migrated_version(Connection& c) {
  if (!bookkeeping_exists(c)) return 0;
  auto rows = c.query(fmt::format("SELECT COALESCE(MAX(version), 0) FROM {} WHERE success = 1", kMigrationsTable));
  return rows.at(0).get<std::int64_t>(0);
}

Task<std::int64_t> migrated_version(Handle& db) {
  co_return co_await db.with([](Connection& c) { return migrated_version(c); });
}

// Rewrites a stored checksum only if it belongs to the same SQL with LF or CRLF line endings. Any
// other mismatch stays as it is for run_migrations to refuse.
void repair_line_ending_checksums(Connection& c, std::span<const Migration> migrations) {
  if (!bookkeeping_exists(c)) return;
  auto rows = c.query(fmt::format("SELECT version, checksum FROM {}", kMigrationsTable));
  for (const auto& row : rows) {
    auto version = row.get<std::int64_t>(0);
    const Value& stored_value = row.at(1);
    const Blob* stored = std::get_if<Blob>(&stored_value);
    const Migration* m = find_version(migrations, version);
    if (m == nullptr || stored == nullptr || *stored == m->checksum) continue;
    // Going to LF first keeps an existing "\r\n" from turning into "\r\r\n" in the next step, and
    // gives both forms whichever one this build carries.
    std::string lf = replace_all(m->sql, "\r\n", "\n");
    std::string crlf = replace_all(lf, "\n", "\r\n");
    if (stored->size() != 48) continue;
    if (*stored == sha384(lf) || *stored == sha384(crlf)) {
      log::info(log::kDb, "migration {} was applied by a build with other line endings; accepting it", version);
      c.execute(fmt::format("UPDATE {} SET checksum = ? WHERE version = ?", kMigrationsTable), m->checksum, version);
    }
  }
}

// Failures of the database come out as Migrate errors. Each migration commits by itself, so if the
// third fails, the first two stay applied and the next run resumes at the third.
void run_migrations(Connection& c, std::span<const Migration> migrations) {
  std::map<std::int64_t, Blob> applied;
  try {
    c.execute_script(
        fmt::format("CREATE TABLE IF NOT EXISTS {} ("
                    " version BIGINT PRIMARY KEY,"
                    " description TEXT NOT NULL,"
                    " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
                    " success BOOLEAN NOT NULL,"
                    " checksum BLOB NOT NULL,"
                    " execution_time BIGINT NOT NULL);",
                    kMigrationsTable));
    // A row marked unsuccessful stops the run before any migration is applied; the error names the
    // lowest such version.
    auto dirty =
        c.query(fmt::format("SELECT version FROM {} WHERE success = 0 ORDER BY version LIMIT 1", kMigrationsTable));
    if (!dirty.empty()) {
      throw AppError::migrate(fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                                          dirty[0].get<std::int64_t>(0), kMigrationsTable));
    }
    for (const auto& row :
         c.query(fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable))) {
      const Value& v = row.at(1);
      // A checksum that is not a blob becomes an empty one, which matches no migration and is
      // later reported as modified.
      applied[row.get<std::int64_t>(0)] = std::holds_alternative<Blob>(v) ? std::get<Blob>(v) : Blob{};
    }
  } catch (const AppError& e) {
    // The partial-migration error thrown above passes unchanged; other kinds are turned into
    // Migrate errors with the same text.
    if (e.kind() == ErrorKind::Migrate) throw;
    throw AppError::migrate(e.text());
  }
  // All recorded rows are checked before the first new migration runs, so an unknown or modified
  // one leaves the schema untouched.
  for (const auto& [version, checksum] : applied) {
    const Migration* m = find_version(migrations, version);
    if (m == nullptr) {
      throw AppError::migrate(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
    }
    check_applied(*m, checksum);
  }
  // Goes by what is missing, not by the highest version: with 1 and 3 recorded and 1, 2, 3 in the
  // list, 2 is applied now.
  for (const auto& m : migrations) {
    if (applied.count(m.version) != 0) continue;
    auto started = std::chrono::steady_clock::now();
    std::optional<Row> applied_meanwhile;
    try {
      // Takes SQLite's write lock at once, so no other connection can write between the check
      // below and the commit.
      c.execute_script("BEGIN IMMEDIATE");
      // Another connection to the file may have applied it since the list was read.
      auto rows =
          c.query(fmt::format("SELECT success, checksum FROM {} WHERE version = ?", kMigrationsTable), m.version);
      if (!rows.empty()) {
        applied_meanwhile = std::move(rows[0]);
        c.execute_script("ROLLBACK");
      } else {
        // The SQL and its record commit together or not at all. A migration must therefore contain
        // no BEGIN or COMMIT of its own.
        c.execute_script(m.sql);
        // The -1 stands in until the duration is known, which is after the commit; it remains if
        // the program stops in between.
        c.execute(fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                              "VALUES (?, ?, TRUE, ?, -1)",
                              kMigrationsTable),
                  m.version, m.description, m.checksum);
        c.execute_script("COMMIT");
      }
    } catch (const AppError& e) {
      // SQLite ends the transaction by itself on some errors, and a ROLLBACK without one would
      // fail.
      if (c.in_transaction()) {
        try {
          c.execute_script("ROLLBACK");
        } catch (const AppError&) {
          // The connection reports the first failure.
        }
      }
      throw AppError::migrate(fmt::format("while executing migration {}: {}", m.version, e.text()));
    }
    // Handled outside the try block so that these errors keep their own wording, without the
    // "while executing" prefix. A matching row means the work is done and the loop moves on.
    if (applied_meanwhile) {
      if (!applied_meanwhile->get<bool>(0)) {
        throw AppError::migrate(fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                                            m.version, kMigrationsTable));
      }
      const Value& v = applied_meanwhile->at(1);
      check_applied(m, std::holds_alternative<Blob>(v) ? std::get<Blob>(v) : Blob{});
      continue;
    }
    // Nanoseconds, including the time spent waiting for the write lock.
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    try {
      // The migration is already committed here. If this update fails the run still throws, but
      // the next one finds the version recorded and skips it.
      c.execute(fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationsTable),
                static_cast<std::int64_t>(elapsed.count()), m.version);
    } catch (const AppError& e) {
      throw AppError::migrate(e.text());
    }
  }
}

}  // namespace spindlecrest::db
