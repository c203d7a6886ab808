/*
 * Maps operations to and from log rows and copies workspace members into the users table. Reading
 * goes by column name, so a query may order its columns freely, while writing binds by position.
 * The functions here open no transaction of their own, so the caller decides what is committed
 * together.
 */
#include "oplog/store.hpp"

#include "core/time.hpp"
#include "db/pool.hpp"
#include "oplog/team_id.hpp"

namespace spindlecrest::oplog {

Op read_op(const db::Row& row) {
  Op op;
  op.op_id = row.get<std::string>("op_id");
  op.team_id = row.get<std::string>("team_id");
  op.target_table = row.get<std::string>("target_table");
  op.record_id = row.get<std::string>("record_id");
  op.action = row.get<std::string>("action");
  op.payload_json = row.get<std::string>("payload_json");
  op.hlc = row.get<std::string>("hlc");
  op.author_user_id = row.get<std::string>("author_user_id");
  op.author_device_id = row.get<std::string>("author_device_id");
  op.signature = row.get<db::Blob>("signature");
  op.prev = row.get<std::string>("prev");
  return op;
}

// Needs a row from kSelectStoredOp, because kSelectOp does not fetch rowid, valid or linked.
StoredOp read_stored_op(const db::Row& row) {
  StoredOp stored;
  stored.rowid = row.get<std::int64_t>("rowid");
  stored.valid = row.get<bool>("valid");
  stored.linked = row.get<bool>("linked");
  stored.op = read_op(row);
  return stored;
}

// An empty signature binds as NULL; the column is NOT NULL and stores it as a zero-length blob.
void insert_op(db::Connection& conn, const Op& op, std::optional<std::string_view> source_node) {
  // received_at is this device's time at insertion, separate from the author's hlc. The linked
  // column is not named, so the table's own default fills it.
  conn.execute(
      "INSERT INTO operations_log (op_id, team_id, target_table, record_id, action, payload_json, hlc,"
      " author_user_id, author_device_id, signature, prev, received_at, source_node, valid)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, x''), ?, ?, ?, ?)",
      op.op_id, op.team_id, op.target_table, op.record_id, op.action, op.payload_json, op.hlc, op.author_user_id,
      op.author_device_id, op.signature, op.prev, now_ms(), source_node, is_shared_team(op.team_id) ? 0 : 1);
}

void refresh_users(db::Connection& conn, std::string_view team_id) {
  const std::int64_t now = now_ms();
  // OR IGNORE leaves an already known user as it is, so a membership record cannot replace stored
  // keys. Members marked deleted are copied too, as nothing filters them out.
  conn.execute(
      "INSERT OR IGNORE INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)"
      " SELECT user_id, display_name, ed25519_pubkey, x25519_pubkey, ?2, ?2 FROM team_members WHERE team_id = ?1",
      team_id, now);
  // The name test keeps updated_at unchanged when there is nothing new. Without COALESCE, a
  // missing identity setting would make the last comparison NULL and no name would be updated.
  conn.execute(
      "UPDATE users SET display_name = m.display_name, updated_at = ?2 FROM team_members m"
      " WHERE m.team_id = ?1 AND m.user_id = users.user_id AND m.ed25519_pubkey = users.ed25519_pubkey"
      " AND users.display_name != m.display_name"
      " AND users.user_id != COALESCE((SELECT value FROM app_settings WHERE key = 'identity.user_id'), '')",
      team_id, now);
}

}  // namespace spindlecrest::oplog
