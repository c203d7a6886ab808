#include "db/sqlite_log.hpp"

#include <sqlite3.h>

#include "core/log.hpp"

namespace spindlecrest::db {

namespace {

void sqlite_line(void*, int code, const char* message) {
  const auto text = log::safe(message == nullptr ? "" : message);
  switch (code & 0xff) {
    case SQLITE_NOTICE: log::info(log::kLibSqlite, "({}) {}", code, text); break;
    // A statement prepared again after a schema change; SQLite recovers by itself.
    case SQLITE_SCHEMA: log::debug(log::kLibSqlite, "({}) {}", code, text); break;
    default: log::warn(log::kLibSqlite, "({}) {}", code, text); break;
  }
}

}  // namespace

bool route_sqlite_log() { return sqlite3_config(SQLITE_CONFIG_LOG, sqlite_line, nullptr) == SQLITE_OK; }

}  // namespace spindlecrest::db
