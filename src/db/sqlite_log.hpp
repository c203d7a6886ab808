// SQLite's own error log, into the program's log under the target "sqlite".
#pragma once

namespace spindlecrest::db {

// Installs the log callback. It must come before SQLite's first use in the process; later it
// does nothing and gives false.
bool route_sqlite_log();

}  // namespace spindlecrest::db
