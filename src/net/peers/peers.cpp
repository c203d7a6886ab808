#include "net/peers/peers.hpp"

namespace spindlecrest::net::peers {

Task<void> upsert_peer_from_cert(db::Handle& db, const CertPeer& peer, std::int64_t now_ms) {
  co_await db.execute(
      "INSERT INTO peers (node_id, user_id, device_id, display_name, user_key, last_seen, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(node_id) DO UPDATE SET user_id = excluded.user_id, device_id = excluded.device_id, "
      "display_name = excluded.display_name, user_key = excluded.user_key, last_seen = excluded.last_seen, "
      "last_error = NULL",
      peer.node_id, peer.user_id, peer.device_id, peer.display_name, peer.user_key, now_ms, now_ms);
}

Task<void> prune_nearby_peers(db::Handle& db) {
  co_await db.execute(
      "DELETE FROM peers WHERE is_manual = 0 AND node_id NOT IN ("
      "SELECT node_id FROM peers WHERE is_manual = 0 "
      "ORDER BY MAX(COALESCE(discovered_at, 0), COALESCE(last_seen, 0)) DESC LIMIT 500)");
}

}  // namespace spindlecrest::net::peers
