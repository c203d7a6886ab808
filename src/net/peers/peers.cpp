/*
 * Keeps the peers table and the per-team sync_state table through single SQL statements. Peers
 * enter by discovery, by hand or by certificate, and each of these paths updates only its own
 * columns when the node is already there. Contact and sync results are then recorded on the row,
 * and two prunes remove rows that were not added by hand. Functions that run more than one
 * statement open no transaction themselves.
 */
#include "net/peers/peers.hpp"

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace spindlecrest::net::peers {

namespace {

// Shared by the functions that return a PeerRow, which append their own clause with a leading
// space. peer_from_row reads these columns by name, so a new field has to be added in both places.
constexpr const char* kColumns =
    "SELECT node_id, user_id, device_id, display_name, user_key, addresses, is_manual, discovered_at, last_seen, "
    "last_error, last_sync_at, sync_error, learned_address FROM peers";

// A peer row whose user and key no directory or live member row holds.
constexpr const char* kIsStranger =
    "NOT EXISTS (SELECT 1 FROM users u WHERE u.user_id = peers.user_id AND u.ed25519_pubkey = peers.user_key) "
    "AND NOT EXISTS (SELECT 1 FROM team_members m WHERE m.user_id = peers.user_id "
    "AND m.ed25519_pubkey = peers.user_key AND m.is_deleted = 0)";

}  // namespace

PeerRow peer_from_row(const db::Row& row) {
  PeerRow p;
  p.node_id = row.get<std::string>("node_id");
  p.user_id = row.get<std::optional<std::string>>("user_id");
  p.device_id = row.get<std::optional<std::string>>("device_id");
  p.display_name = row.get<std::optional<std::string>>("display_name");
  p.user_key = row.get<std::optional<db::Blob>>("user_key");
  p.addresses = row.get<std::string>("addresses");
  p.is_manual = row.get<std::int64_t>("is_manual") != 0;
  p.discovered_at = row.get<std::optional<std::int64_t>>("discovered_at");
  p.last_seen = row.get<std::optional<std::int64_t>>("last_seen");
  p.last_error = row.get<std::optional<std::string>>("last_error");
  p.last_sync_at = row.get<std::optional<std::int64_t>>("last_sync_at");
  p.sync_error = row.get<std::optional<std::string>>("sync_error");
  p.learned_address = row.get<std::optional<std::string>>("learned_address");
  return p;
}

Task<std::optional<PeerRow>> peer_by_node_id(db::Handle& db, std::string node_id) {
  auto row = co_await db.query_opt(std::string(kColumns) + " WHERE node_id = ?", node_id);
  if (!row) co_return std::nullopt;
  co_return peer_from_row(*row);
}

// Each row sorts by the first time it has: last seen, else discovered, else created. A peer seen
// at 100 and discovered at 900 therefore sorts as 100.
Task<std::vector<PeerRow>> list_peer_rows(db::Handle& db) {
  auto rows =
      co_await db.query(std::string(kColumns) + " ORDER BY COALESCE(last_seen, discovered_at, created_at) DESC");
  std::vector<PeerRow> out;
  for (const auto& row : rows) out.push_back(peer_from_row(row));
  co_return out;
}

// Turns a discovered row into a manual one, which both prunes leave alone. On conflict the new
// list replaces the old addresses as a whole, while the other columns, created_at among them, stay
// as they were.
Task<void> add_manual_peer(db::Handle& db, std::string node_id, std::vector<std::string> addresses) {
  std::string json = Json(addresses).dump();
  co_await db.execute(
      "INSERT INTO peers (node_id, addresses, is_manual, created_at) VALUES (?, ?, 1, ?) "
      "ON CONFLICT(node_id) DO UPDATE SET addresses = excluded.addresses, is_manual = 1",
      node_id, json, now_ms());
}

// The sync positions go too, so a node added again under this id starts from none. The result
// tells only whether a peers row existed; sync_state rows are removed either way.
Task<bool> delete_peer(db::Handle& db, std::string node_id) {
  co_await db.execute("DELETE FROM sync_state WHERE node_id = ?", node_id);
  auto result = co_await db.execute("DELETE FROM peers WHERE node_id = ?", node_id);
  co_return result.changes > 0;
}

// Seeing a node again only moves discovered_at. A new row gets no user, key or source here, so
// until a certificate fills them in it counts as a stranger with a source of its own.
Task<void> record_discovered(db::Handle& db, std::string node_id) {
  std::int64_t t = now_ms();
  co_await db.execute(
      "INSERT INTO peers (node_id, discovered_at, created_at) VALUES (?, ?, ?) "
      "ON CONFLICT(node_id) DO UPDATE SET discovered_at = excluded.discovered_at",
      node_id, t, t);
}

// An update only: for a node without a row nothing is stored.
Task<void> record_contact_error(db::Handle& db, std::string node_id, std::string error) {
  co_await db.execute("UPDATE peers SET last_error = ? WHERE node_id = ?", error, node_id);
}

// IS NOT also compares with NULL, so a first address counts as a change, where <> would match no
// row. True means the stored value changed; the same address again, or an unknown node, gives
// false.
Task<bool> record_learned_address(db::Handle& db, std::string node_id, std::string address) {
  auto result = co_await db.execute(
      "UPDATE peers SET learned_address = ?1 WHERE node_id = ?2 AND learned_address IS NOT ?1", address, node_id);
  co_return result.changes > 0;
}

// The parameter hides the function now_ms(), so both times are the caller's. A known row keeps its
// addresses, manual flag and created_at; last_error is cleared, while sync_error is left to
// record_sync_outcome.
Task<void> upsert_peer_from_cert(db::Handle& db, const CertPeer& peer, std::int64_t now_ms) {
  co_await db.execute(
      "INSERT INTO peers (node_id, user_id, device_id, display_name, user_key, last_seen, created_at, source) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(node_id) DO UPDATE SET user_id = excluded.user_id, device_id = excluded.device_id, "
      "display_name = excluded.display_name, user_key = excluded.user_key, last_seen = excluded.last_seen, "
      "last_error = NULL, source = excluded.source",
      peer.node_id, peer.user_id, peer.device_id, peer.display_name, peer.user_key, now_ms, now_ms, peer.source);
}

// Rows are numbered within their source, newest first, and kept by that number before age, so
// every source gets its newest row in before another gets a second. With two per source and three
// in all, source A seen at 90 and 80 and source B at 50 and 40 keep 90, 50 and 80; the row at 40
// goes.
Task<void> prune_nearby_peers(db::Handle& db) {
  // A row of this user or of a user this device knows, by the key it carries, never goes for a
  // stranger's: strangers are pruned among themselves. A row from before sources were kept counts
  // as a source of its own.
  co_await db.execute(
      "WITH strangers AS (SELECT node_id, COALESCE(source, node_id) AS source, "
      "MAX(COALESCE(discovered_at, 0), COALESCE(last_seen, 0)) AS seen FROM peers WHERE is_manual = 0 AND " +
          std::string(kIsStranger) +
          "), ranked AS (SELECT node_id, seen, "
          "ROW_NUMBER() OVER (PARTITION BY source ORDER BY seen DESC, node_id) AS nth FROM strangers), "
          "kept AS (SELECT node_id FROM ranked WHERE nth <= ?1 ORDER BY nth, seen DESC, node_id LIMIT ?2) "
          "DELETE FROM peers WHERE node_id IN (SELECT node_id FROM strangers) "
          "AND node_id NOT IN (SELECT node_id FROM kept)",
      kStrangersPerSource, kStrangers);
}

// Unlike the other prune, this one also takes rows of known users. SQLite's two-argument MAX is
// NULL if either side is, hence the zeros: a row with neither time counts as 0 and goes at any
// positive cutoff. A row exactly at the cutoff stays.
Task<void> prune_stale_peers(db::Handle& db, std::int64_t cutoff_ms) {
  co_await db.execute(
      "DELETE FROM peers WHERE is_manual = 0 AND MAX(COALESCE(discovered_at, 0), COALESCE(last_seen, 0)) < ?",
      cutoff_ms);
}

Task<SyncPositions> sync_positions(db::Handle& db, std::string node_id, std::string team_id) {
  auto row = co_await db.query_opt(
      "SELECT pulled_after, pushed_after FROM sync_state WHERE node_id = ? AND team_id = ?", node_id, team_id);
  // No row means nothing was recorded for this node and team, and gives the default positions.
  if (!row) co_return SyncPositions{};
  co_return SyncPositions{row->get<std::int64_t>(0), row->get<std::int64_t>(1)};
}

// A position never moves back: with 40 stored, recording 25 leaves 40 and recording 60 makes it
// 60. A late or repeated call therefore does no harm. The pushed position is left untouched.
Task<void> record_pulled_after(db::Handle& db, std::string node_id, std::string team_id, std::int64_t position) {
  co_await db.execute(
      "INSERT INTO sync_state (node_id, team_id, pulled_after) VALUES (?, ?, ?) "
      "ON CONFLICT(node_id, team_id) DO UPDATE SET pulled_after = MAX(pulled_after, excluded.pulled_after)",
      node_id, team_id, position);
}

// The same rule for the other direction, on the same row; whichever of the two comes first creates
// it.
Task<void> record_pushed_after(db::Handle& db, std::string node_id, std::string team_id, std::int64_t position) {
  co_await db.execute(
      "INSERT INTO sync_state (node_id, team_id, pushed_after) VALUES (?, ?, ?) "
      "ON CONFLICT(node_id, team_id) DO UPDATE SET pushed_after = MAX(pushed_after, excluded.pushed_after)",
      node_id, team_id, position);
}

Task<void> record_sync_outcome(db::Handle& db, std::string node_id, SyncOutcome outcome) {
  // A failure keeps the last successful sync times and only sets the error text.
  if (auto* error = std::get_if<std::string>(&outcome)) {
    co_await db.execute("UPDATE peers SET sync_error = ? WHERE node_id = ?", *error, node_id);
    co_return;
  }
  // One time for all teams and the peer row, so they agree. An empty team list still counts as a
  // success: it sets last_sync_at and clears the error.
  std::int64_t t = now_ms();
  for (const auto& team : std::get<std::vector<std::string>>(outcome)) {
    co_await db.execute(
        "INSERT INTO sync_state (node_id, team_id, last_sync_at) VALUES (?, ?, ?) "
        "ON CONFLICT(node_id, team_id) DO UPDATE SET last_sync_at = excluded.last_sync_at",
        node_id, team, t);
  }
  co_await db.execute("UPDATE peers SET last_sync_at = ?, sync_error = NULL WHERE node_id = ?", t, node_id);
}

}  // namespace spindlecrest::net::peers
