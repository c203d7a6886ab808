// Rebuilds one record of a synced table from its valid operations: per field, the value of the
// latest operation (by hlc, then op id) that set it.
#pragma once

#include <string_view>

#include "oplog/tables.hpp"

namespace spindlecrest::db {
class Connection;
}

namespace spindlecrest::oplog {

// Writes the row with the table's upsert, or retires it with the table's delete statement when a
// required column has no value. Runs inside the caller's transaction.
void materialise_record(db::Connection& conn, const SyncedTable& table, std::string_view record_id,
                        std::string_view team_id);

}  // namespace spindlecrest::oplog
