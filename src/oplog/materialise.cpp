/*
 * Replays the counting operations of one record into its table row. Fields compete separately, so
 * two operations that set different fields both show in the result. The winning values are then
 * bound by position to the table's upsert, which must number its parameters in the same order. The
 * row is built from the log alone and never from its earlier contents.
 */
#include "oplog/materialise.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"
#include "oplog/hlc.hpp"

namespace spindlecrest::oplog {

namespace {

struct Winner {
  std::string hlc;
  std::string op_id;
  Json value;
};

// A fraction, a non-number or an unsigned value above the signed 64-bit maximum gives NULL instead
// of a rounded or wrapped number.
db::Value integer_value(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return nullptr;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return nullptr;
}

// Defaults apply only to a field that no operation set. A value of the wrong type, JSON null
// included, gives NULL even where the column has a default.
db::Value stored_value(const SyncedColumn& column, const Winner* winner) {
  if (winner == nullptr) {
    if (column.kind == ColumnKind::TextDefault) return std::string(column.default_text);
    if (column.kind == ColumnKind::IntegerDefault) return column.default_integer;
    return nullptr;
  }
  const Json& v = winner->value;
  switch (column.type) {
    case ColumnType::Text:
      if (v.is_string()) return v.get<std::string>();
      return nullptr;
    case ColumnType::Integer: return integer_value(v);
    case ColumnType::Blob:
      if (v.is_string()) {
        // An empty text in a nullable column is no value: a secret written as "" is no secret.
        if (column.kind == ColumnKind::Nullable && v.get_ref<const std::string&>().empty()) return nullptr;
        if (auto bytes = from_hex(v.get_ref<const std::string&>())) return std::move(*bytes);
      }
      return nullptr;
  }
  return nullptr;
}

}  // namespace

void materialise_record(db::Connection& conn, const SyncedTable& table, std::string_view record_id,
                        std::string_view team_id) {
  auto rows = conn.query(
      "SELECT hlc, op_id, payload_json FROM operations_log"
      // "+": look the record up by its own index, not by the workspace's.
      " WHERE target_table = ? AND record_id = ? AND +team_id = ? AND +valid = 1",
      table.name, record_id, team_id);

  // Ordered by field name, so field_clocks comes out in byte order.
  std::map<std::string, Winner> winners;
  // The query sets no order, so the comparison below has to pick the same winner whatever the row
  // order.
  for (const auto& row : rows) {
    auto hlc = row.get<std::string>(0);
    auto op_id = row.get<std::string>(1);
    auto text = row.get<std::string>(2);
    Json payload;
    try {
      payload = parse_json(text);
    } catch (const std::exception& e) {
      // One bad payload stops the rebuild before anything is written, since the statements that
      // change tables come after this loop.
      throw AppError::json(fmt::format("operation {} has an unreadable payload: {}", op_id, e.what()));
    }
    if (!payload.is_object())
      throw AppError::json(fmt::format("operation {} has a payload that is not an object", op_id));
    for (auto& [field, value] : payload.items()) {
      // If one operation sets name and port and a later one sets only name, name comes from the
      // later and port from the earlier. With equal stamps, op id "b" beats "a".
      auto it = winners.find(field);
      if (it == winners.end()) {
        winners.emplace(field, Winner{hlc, op_id, value});
      } else if (hlc > it->second.hlc || (hlc == it->second.hlc && op_id > it->second.op_id)) {
        it->second = Winner{hlc, op_id, value};
      }
    }
  }

  for (const auto& column : table.columns) {
    if (column.kind == ColumnKind::Required && !winners.contains(std::string(column.name))) {
      // This must run before the record is removed: the connections statement deletes local state
      // only while the connection row still exists in this workspace.
      if (!table.local_rows.empty()) conn.execute(table.local_rows, record_id, team_id);
      conn.execute(table.remove, record_id, team_id);
      return;
    }
  }

  db::Statement st{std::string(table.upsert), {}};
  // The four extra parameters are record id, workspace id, field clocks and update time.
  st.params.reserve(table.columns.size() + 4);
  st.params.emplace_back(std::string(record_id));
  st.params.emplace_back(std::string(team_id));
  for (const auto& column : table.columns) {
    auto it = winners.find(std::string(column.name));
    st.params.push_back(stored_value(column, it == winners.end() ? nullptr : &it->second));
  }
  Json clocks = Json::object();
  std::int64_t updated_at = 0;
  for (const auto& [field, winner] : winners) {
    // Fields that the table does not declare get a clock here too, although no column stores their
    // value.
    clocks[field] = winner.hlc;
    try {
      // The update time is the newest winning stamp's ms, not the current time, so a repeated
      // rebuild gives the same row. An unparsable stamp is passed over and leaves it as it was.
      updated_at = std::max(updated_at, static_cast<std::int64_t>(parse_hlc(winner.hlc).ms));
    } catch (const AppError&) {
    }
  }
  st.params.emplace_back(clocks.dump());
  st.params.emplace_back(updated_at);
  conn.execute(st);
}

}  // namespace spindlecrest::oplog
