// Rebuilds one record of a synced table from its valid operations: per field, the value of the
// latest operation (by hlc, then op id) that set it.
#pragma once

#include <string_view>

#include "oplog/tables.hpp"

namespace spindlecrest::db {
class Connection;
}

namespace spindlecrest::oplog {

// Writes the row with the table's upsert. When the counting operations leave a required column
// without a value (every one of them void, say) the record is absent: its row, and this device's
// own rows that refer to it, are deleted, so it is the same wherever those operations are held,
// whatever was counted on the way. Runs inside the caller's transaction.
void materialise_record(db::Connection& conn, const SyncedTable& table, std::string_view record_id,
                        std::string_view team_id);

}  // namespace spindlecrest::oplog
