// Reading and writing rows of operations_log, and the users that a workspace's members make known.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "oplog/op.hpp"

namespace spindlecrest::db {
class Connection;
class Row;
}  // namespace spindlecrest::db

namespace spindlecrest::oplog {

// "SELECT <the eleven Op columns> FROM operations_log"; append a WHERE clause.
inline constexpr std::string_view kSelectOp =
    "SELECT op_id, team_id, target_table, record_id, action, payload_json, hlc, author_user_id, "
    "author_device_id, signature, prev FROM operations_log";
// The same with rowid, valid and linked first.
inline constexpr std::string_view kSelectStoredOp =
    "SELECT rowid, valid, linked, op_id, team_id, target_table, record_id, action, payload_json, hlc, "
    "author_user_id, author_device_id, signature, prev FROM operations_log";

// Read by column name; a missing column or one of another type is a Db error.
Op read_op(const db::Row& row);
StoredOp read_stored_op(const db::Row& row);

// Appends one operation; valid = 1 outside shared workspaces, 0 inside (the access rules decide),
// and linked = 0 (check_validity links the chains).
void insert_op(db::Connection& conn, const Op& op, std::optional<std::string_view> source_node);

// Makes every member of the workspace a known user and keeps known users' names in step with
// their membership record (same key); this device's own user is left alone.
void refresh_users(db::Connection& conn, std::string_view team_id);

}  // namespace spindlecrest::oplog
