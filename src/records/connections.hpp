// Connection records: reading, reference checks, tag reconciliation and the write commands' work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "forwards/forwards.hpp"
#include "records/connection_input.hpp"

namespace spindlecrest {

struct Connection {
  std::string id;
  std::string team_id;
  std::string name;
  std::string host;
  std::int64_t port = 22;
  std::optional<std::string> username;
  std::optional<std::string> credential_id;
  std::optional<std::string> jump_host_id;
  std::string notes;
  std::vector<PortForward> port_forwards;
  std::vector<std::string> tag_ids;
  bool is_favorite = false;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t connect_count = 0;
  std::optional<std::string> os_id;
  std::optional<std::string> os_name;
  std::optional<std::string> os_override;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
// The 19 keys in order, absent values as null.
void to_json(Json& j, const Connection& c);

// The tolerant reader of a stored `port_forwards` value: anything unreadable gives no forwards.
std::vector<PortForward> parse_port_forwards(std::string_view text);

// Live connections of one workspace, or of every workspace, by name (ASCII case ignored).
Task<std::vector<Connection>> query_connections(db::Handle& db, std::optional<std::string> team_id);
// The same list as JSON text (the records as to_json gives them), written from the rows.
Task<std::string> list_connections_text(db::Handle& db, std::optional<std::string> team_id);
// The list's statement: ?1 is the workspace or NULL for all.
std::string connection_list_sql();
// The list's rows without the last column (the live tag ids) and without its order: as the
// table is scanned.
std::string connection_rows_sql();
// One live connection; NotFound "connection".
Task<Connection> get_connection(db::Handle& db, std::string id);

// The credential and jump host must be live records of `team_id`.
Task<void> check_connection_references(db::Handle& db, const std::string& team_id, const ConnectionInput& input,
                                       std::optional<std::string> own_id);
// Makes the live links of a connection exactly `tag_ids` (inside the caller's transaction).
Task<void> set_connection_tags(db::Handle& tx, const std::string& connection_id, const std::string& team_id,
                               const std::vector<std::string>& tag_ids, std::int64_t now);
// The write guard of each known connection's workspace; unknown ids are skipped.
Task<void> require_writer_for_connections(db::Handle& db, const std::vector<std::string>& ids);
// Counts one use of the connection on this device.
Task<void> record_connect(db::Handle& db, std::string id);

// create_connection's work without the after-change step, in a transaction of its own.
Task<Connection> insert_connection(db::Pool& pool, ConnectionInput input);
// The same checks and writes inside the caller's transaction; the new connection's id.
Task<std::string> insert_connection_tx(db::Handle& tx, const ConnectionInput& input);
Task<Connection> update_connection(db::Pool& pool, std::string id, ConnectionInput input);
Task<void> delete_connections(db::Pool& pool, std::vector<std::string> ids);
Task<void> restore_connections(db::Pool& pool, std::vector<std::string> ids);
// Device-local: no guard, no outbox.
Task<void> set_favorites(db::Pool& pool, std::vector<std::string> ids, bool favorite);

}  // namespace spindlecrest
