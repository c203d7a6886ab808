// The synced tables: the columns operations carry and the statements that write a record from the log.
//
// The outbox triggers of the schema list the same columns in the same order; the two change together.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace spindlecrest::oplog {

enum class ColumnKind { Required, Nullable, TextDefault, IntegerDefault };
enum class ColumnType { Text, Integer, Blob };  // blobs travel as hex text

struct SyncedColumn {
  std::string_view name;
  ColumnKind kind;
  ColumnType type;
  std::string_view default_text{};
  std::int64_t default_integer = 0;
};

// Statement parameters:
//   upsert:      ?1 record id, ?2 team id, ?3.. the columns in order, then field_clocks JSON, then updated_at
//   clock_patch: ?1 JSON object of column -> hlc, ?2 record id, ?3 team id
//   remove:      ?1 record id, ?2 team id
//   local_rows:  ?1 record id, ?2 team id; deletes this device's own rows that refer to the
//                record, run before remove (empty when there are none)
struct SyncedTable {
  std::string_view name;
  std::span<const SyncedColumn> columns;
  std::string_view upsert;
  std::string_view clock_patch;
  std::string_view remove;
  std::string_view local_rows{};

  const SyncedColumn* column(std::string_view column_name) const;
};

// The eight tables: teams, credentials, connections, tags, connection_tags, known_hosts,
// team_members, team_keys.
std::span<const SyncedTable> tables();
// Exact, case-sensitive name; nullptr when the table is not synced.
const SyncedTable* find_table(std::string_view name);

}  // namespace spindlecrest::oplog
