/*
 * Stores connections in SQLite and turns their rows into records and JSON. Reads share one SELECT
 * built from text pieces: query_connections and get_connection run it with the tag ids and pass
 * each row to read_connection, while connection_rows_sql leaves the tags out for the list's text
 * form. Inserts and updates normalise the input, check the workspace guard and the references,
 * write inside a transaction, and read the stored record back after the commit. Deleting only
 * marks rows, and the time stamp it leaves on a connection and its links is what restoring later
 * matches on.
 */
#include "records/connections.hpp"

#include <set>

#include "core/app_error.hpp"
#include "core/seams.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "credentials/credential_store.hpp"
#include "db/teams.hpp"
#include "records/connection_columns.hpp"
#include "records/tags.hpp"

namespace spindlecrest {

namespace {

// The local state row may not exist, so favourite and count fall back to 0 while the other ls
// columns stay NULL. The pieces are joined as plain text, so the space at the end matters.
constexpr std::string_view kColumns =
    "SELECT c.id, c.team_id, c.name, c.host, c.port, c.username, c.credential_id, c.jump_host_id, c.notes, "
    "c.port_forwards, c.created_at, c.updated_at, COALESCE(ls.is_favorite, 0) AS is_favorite, "
    "ls.last_connected_at, COALESCE(ls.connect_count, 0) AS connect_count, ls.os_id, ls.os_name, ls.os_override ";
// Starts with a comma because it continues the select list of kColumns. Both the link and its tag
// must be live, and a connection without such tags gives "[]".
constexpr std::string_view kTagIds =
    ", (SELECT json_group_array(ct.tag_id) FROM connection_tags ct JOIN tags t ON t.id = ct.tag_id "
    "WHERE ct.connection_id = c.id AND ct.is_deleted = 0 AND t.is_deleted = 0) AS tag_ids ";
constexpr std::string_view kFrom = "FROM connections c LEFT JOIN connection_local_state ls ON ls.connection_id = c.id ";

std::string select_sql(bool with_tags) {
  std::string sql(kColumns);
  if (with_tags) sql += kTagIds;
  sql += kFrom;
  return sql;
}

// The list's filter, and its order.
constexpr std::string_view kListFilter = "WHERE c.is_deleted = 0 AND (?1 IS NULL OR c.team_id = ?1)";
// Has to agree with the name order that list_text_from_rows produces by its own sort, since either
// path may answer the same list call.
constexpr std::string_view kListOrder = " ORDER BY c.name COLLATE NOCASE";

using OptText = std::optional<std::string>;

// A statement of select_sql(true): the connection columns and the live tag ids.
struct ConnectionRecordColumns : ConnectionColumns {
  // Found by name, so the alias at the end of kTagIds must stay as it is.
  explicit ConnectionRecordColumns(const db::Row& r) : ConnectionColumns(r), tag_ids(r.column("tag_ids")) {}
  std::size_t tag_ids;
};

Connection read_connection(const db::Row& r, const ConnectionRecordColumns& at) {
  Connection c;
  c.id = r.get<std::string>(at.id);
  c.team_id = r.get<std::string>(at.team_id);
  c.name = r.get<std::string>(at.name);
  c.host = r.get<std::string>(at.host);
  c.port = r.get<std::int64_t>(at.port);
  c.username = r.get<OptText>(at.username);
  c.credential_id = r.get<OptText>(at.credential_id);
  c.jump_host_id = r.get<OptText>(at.jump_host_id);
  c.notes = r.get<std::string>(at.notes);
  // Unreadable forwards leave the record usable with none, whereas bad tag ids below fail the
  // whole read.
  c.port_forwards = parse_port_forwards(r.get<std::string>(at.port_forwards));
  c.created_at = r.get<std::int64_t>(at.created_at);
  c.updated_at = r.get<std::int64_t>(at.updated_at);
  c.is_favorite = r.get<std::int64_t>(at.is_favorite) != 0;
  c.last_connected_at = r.get<std::optional<std::int64_t>>(at.last_connected_at);
  c.connect_count = r.get<std::int64_t>(at.connect_count);
  c.os_id = r.get<OptText>(at.os_id);
  c.os_name = r.get<OptText>(at.os_name);
  c.os_override = r.get<OptText>(at.os_override);
  if (auto ids = r.get<OptText>(at.tag_ids)) {
    try {
      for (auto& id : parse_json(*ids)) c.tag_ids.push_back(id.get<std::string>());
    } catch (const std::exception& e) {
      throw AppError::db(std::string("reading tag ids: ") + e.what());
    }
  }
  return c;
}

Json opt_json(const OptText& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// append_row in connection_list.cpp writes these keys by hand in the same order. A key added,
// moved or renamed here needs the same change there, or the two list forms differ.
void to_json(Json& j, const Connection& c) {
  j = Json::object();
  j["id"] = c.id;
  j["teamId"] = c.team_id;
  j["name"] = c.name;
  j["host"] = c.host;
  j["port"] = c.port;
  j["username"] = opt_json(c.username);
  j["credentialId"] = opt_json(c.credential_id);
  j["jumpHostId"] = opt_json(c.jump_host_id);
  j["notes"] = c.notes;
  j["portForwards"] = c.port_forwards;
  j["tagIds"] = c.tag_ids;
  j["isFavorite"] = c.is_favorite;
  j["lastConnectedAt"] = c.last_connected_at ? Json(*c.last_connected_at) : Json(nullptr);
  j["connectCount"] = c.connect_count;
  j["osId"] = opt_json(c.os_id);
  j["osName"] = opt_json(c.os_name);
  j["osOverride"] = opt_json(c.os_override);
  j["createdAt"] = c.created_at;
  j["updatedAt"] = c.updated_at;
}

std::vector<PortForward> parse_port_forwards(std::string_view text) {
  try {
    return deserialize_port_forwards(text);
  } catch (const AppError&) {
    // Only AppError counts as unreadable text; other exceptions pass on to the caller.
    return {};
  }
}

std::string connection_list_sql() {
  std::string sql = select_sql(true);
  sql += kListFilter;
  sql += kListOrder;
  return sql;
}

std::string connection_rows_sql() { return select_sql(false).append(kListFilter); }

Task<std::vector<Connection>> query_connections(db::Handle& db, std::optional<std::string> team_id) {
  auto rows = co_await db.query(connection_list_sql(), team_id);
  co_return db::read_rows<ConnectionRecordColumns>(rows, read_connection);
}

Task<Connection> get_connection(db::Handle& db, std::string id) {
  // A deleted connection and an unknown id both match no row, so callers get the same not-found
  // error for either.
  auto row = co_await db.query_opt(select_sql(true) + "WHERE c.is_deleted = 0 AND c.id = ?", id);
  if (!row) throw AppError::not_found("connection");
  co_return read_connection(*row, ConnectionRecordColumns(*row));
}

Task<void> check_connection_references(db::Handle& db, const std::string& team_id, const ConnectionInput& input,
                                       std::optional<std::string> own_id) {
  if (input.credential_id) co_await require_credential_in_workspace(db, *input.credential_id, team_id);
  if (input.jump_host_id) {
    // Needed apart from the query below, which a connection naming itself would pass as a live row
    // of the same workspace. Inserts have no own id yet and skip this.
    if (own_id && *own_id == *input.jump_host_id) {
      throw AppError::validation("A connection cannot be its own jump host");
    }
    auto found = co_await db.query_opt("SELECT id FROM connections WHERE id = ? AND team_id = ? AND is_deleted = 0",
                                       *input.jump_host_id, team_id);
    if (!found) throw AppError::validation("Jump host not found in this workspace");
  }
}

// Works by difference, so unchanged links are not written: with a and b linked and b and c wanted,
// a is unlinked, c is linked and b is left alone. Repeated ids collapse in the set, and an empty
// list unlinks everything.
Task<void> set_connection_tags(db::Handle& tx, const std::string& connection_id, const std::string& team_id,
                               const std::vector<std::string>& tag_ids, std::int64_t now) {
  auto rows =
      co_await tx.query("SELECT tag_id FROM connection_tags WHERE connection_id = ? AND is_deleted = 0", connection_id);
  std::set<std::string> existing;
  for (const auto& r : rows) existing.insert(r.get<std::string>(0));
  std::set<std::string> wanted(tag_ids.begin(), tag_ids.end());
  for (const auto& id : existing) {
    if (!wanted.contains(id)) co_await unlink_tag(tx, connection_id, id, now);
  }
  for (const auto& id : wanted) {
    if (!existing.contains(id)) co_await link_tag(tx, connection_id, team_id, id, now);
  }
}

Task<void> require_writer_for_connections(db::Handle& db, const std::vector<std::string>& ids) {
  // Each workspace once, in the order the ids first name it.
  auto read = [&](db::Connection& c) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& id : ids) {
      // Deleted connections are deliberately not filtered out, because restore_connections needs
      // the guard for exactly those.
      auto rows = c.query("SELECT team_id FROM connections WHERE id = ?", id);
      if (rows.empty()) continue;
      auto team = rows.front().get<std::string>(0);
      if (seen.insert(team).second) out.push_back(std::move(team));
    }
    return out;
  };
  std::vector<std::string> teams = co_await db.with(std::move(read));
  for (const auto& team : teams) co_await db::require_writer(db, team);
}

Task<void> record_connect(db::Handle& db, std::string id) {
  // The first use inserts a count of 1 and later ones add 1 to the stored count. The conflict
  // branch names only these two columns, so the favourite flag survives.
  co_await db.execute(
      "INSERT INTO connection_local_state (connection_id, last_connected_at, connect_count) VALUES (?, ?, 1) "
      "ON CONFLICT (connection_id) DO UPDATE SET last_connected_at = excluded.last_connected_at, "
      "connect_count = connect_count + 1",
      id, now_ms());
}

Task<std::string> insert_connection_tx(db::Handle& tx, const ConnectionInput& input) {
  auto n = normalise_connection_input(input);
  // The resolved workspace, not the raw input.team_id, is what the guard, the reference checks,
  // the row and the links all use.
  auto team = co_await db::resolve_workspace(tx, input.team_id);
  co_await db::require_writer(tx, team);
  co_await check_connection_references(tx, team, input, std::nullopt);
  auto id = new_ulid_string();
  auto now = now_ms();
  co_await tx.execute(
      "INSERT INTO connections (id, team_id, name, host, port, username, credential_id, jump_host_id, notes, "
      "port_forwards, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, team, n.name, n.host, n.port, n.username, input.credential_id, input.jump_host_id, n.notes,
      n.port_forwards.value_or("[]"), now, now);
  // Runs after the insert with the same `now`, so new links carry the connection's own time stamp.
  if (input.tag_ids) co_await set_connection_tags(tx, id, team, *input.tag_ids, now);
  co_return id;
}

Task<Connection> insert_connection(db::Pool& pool, ConnectionInput input) {
  std::string id;
  {
    // Immediate takes the write lock at the start, so no other writer can change what the checks
    // read before the insert relies on it.
    auto tx = co_await pool.begin(db::TxMode::Immediate);
    id = co_await insert_connection_tx(tx, input);
    co_await tx.commit();
  }
  co_return co_await get_connection(pool, id);
}

Task<Connection> update_connection(db::Pool& pool, std::string id, ConnectionInput input) {
  auto n = normalise_connection_input(input);
  auto current = co_await get_connection(pool, id);
  // The workspace comes from the stored record; input.team_id is ignored, so an update cannot move
  // a connection.
  const auto& team = current.team_id;
  co_await db::require_writer(pool, team);
  co_await check_connection_references(pool, team, input, id);
  SC_SEAM(update_connection_after_read);
  auto now = now_ms();
  {
    auto tx = co_await pool.begin();
    // Absent forwards bind NULL and COALESCE keeps the stored ones, but an absent username,
    // credential or jump host is written as NULL and clears the old value.
    auto changed = co_await tx.execute(
        "UPDATE connections SET name = ?, host = ?, port = ?, username = ?, credential_id = ?, jump_host_id = ?, "
        "notes = ?, port_forwards = COALESCE(?, port_forwards), updated_at = ? WHERE id = ? AND is_deleted = 0",
        n.name, n.host, n.port, n.username, input.credential_id, input.jump_host_id, n.notes, n.port_forwards, now, id);
    // Deleted since the read: write nothing, links included.
    if (changed.changes != 1) throw AppError::not_found("connection");
    // Absent tag ids leave the links alone, while an empty list removes them all.
    if (input.tag_ids) co_await set_connection_tags(tx, id, team, *input.tag_ids, now);
    co_await tx.commit();
  }
  co_return co_await get_connection(pool, id);
}

Task<void> delete_connections(db::Pool& pool, std::vector<std::string> ids) {
  co_await require_writer_for_connections(pool, ids);
  auto now = now_ms();
  auto tx = co_await pool.begin();
  for (const auto& id : ids) {
    auto r = co_await tx.execute(
        "UPDATE connections SET is_deleted = 1, updated_at = ? WHERE id = ? AND is_deleted = 0", now, id);
    // An unknown, already deleted or repeated id changes no row, and its links are then left
    // untouched too.
    if (r.changes == 0) continue;
    // Uses the connection's own `now`, which restore_connections compares. Links deleted earlier
    // are skipped and keep their older stamp.
    co_await tx.execute(
        "UPDATE connection_tags SET is_deleted = 1, updated_at = ? WHERE connection_id = ? AND is_deleted = 0", now,
        id);
  }
  co_await tx.commit();
}

Task<void> restore_connections(db::Pool& pool, std::vector<std::string> ids) {
  co_await require_writer_for_connections(pool, ids);
  auto now = now_ms();
  auto tx = co_await pool.begin();
  for (const auto& id : ids) {
    // Revives only links deleted together with the connection: if it was deleted at 200, a link
    // stamped 200 returns and one stamped 100 stays deleted. This must run before the next
    // statement, which clears the deleted mark and overwrites the stamp the subquery reads. For a
    // live connection the subquery gives NULL and no link matches.
    co_await tx.execute(
        "UPDATE connection_tags SET is_deleted = 0, updated_at = ?1 WHERE connection_id = ?2 AND is_deleted = 1 "
        "AND updated_at = (SELECT updated_at FROM connections WHERE id = ?2 AND is_deleted = 1) "
        "AND tag_id IN (SELECT id FROM tags WHERE is_deleted = 0)",
        now, id);
    co_await tx.execute("UPDATE connections SET is_deleted = 0, updated_at = ? WHERE id = ? AND is_deleted = 1", now,
                        id);
  }
  co_await tx.commit();
}

Task<void> set_favorites(db::Pool& pool, std::vector<std::string> ids, bool favorite) {
  auto tx = co_await pool.begin();
  for (const auto& id : ids) {
    // A connection without local state gets a row here; an existing one keeps its connect count
    // and last use. One transaction covers all the ids, so they change together.
    co_await tx.execute(
        "INSERT INTO connection_local_state (connection_id, is_favorite) VALUES (?, ?) "
        "ON CONFLICT (connection_id) DO UPDATE SET is_favorite = excluded.is_favorite",
        id, favorite);
  }
  co_await tx.commit();
}

}  // namespace spindlecrest
