/*
 * Opens the database file inside the fixture's folder and closes its pool before the members, the
 * folder among them, are destroyed.
 */
#include "support/migrated_db.hpp"

#include <string>

#include "core/runtime.hpp"
#include "db/database.hpp"

namespace sc_test {

MigratedDb::MigratedDb(std::string_view name)
    : dir("sc-db-" + std::string(name)), file(dir / spindlecrest::db::kDatabaseFile) {
  pool = spindlecrest::block_on(spindlecrest::db::open_database(file));
}

MigratedDb::~MigratedDb() {
  if (pool) spindlecrest::block_on(pool->close());
}

}  // namespace sc_test
