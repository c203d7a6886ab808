// The device-local address book of peer devices (`peers`) and the sync positions kept per peer
// and workspace (`sync_state`). Every statement runs on its own; failures are Db errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime.hpp"
#include "db/pool.hpp"

namespace spindlecrest::net::peers {

struct PeerRow {
  std::string node_id;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::string> display_name;
  std::optional<db::Blob> user_key;
  std::string addresses;  // the stored JSON text
  bool is_manual = false;
  std::optional<std::int64_t> discovered_at;
  std::optional<std::int64_t> last_seen;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> sync_error;
  std::optional<std::string> learned_address;  // where the device last introduced itself from
  bool operator==(const PeerRow&) const = default;
};

// The columns a verified introduction writes.
struct CertPeer {
  std::string node_id;  // lower case
  std::string user_id;
  std::string device_id;
  std::string display_name;
  db::Blob user_key;   // 32 bytes
  std::string source;  // where it was met: p2p::address_share_text of the connection's address
};

struct SyncPositions {
  std::int64_t pulled_after = 0;
  std::int64_t pushed_after = 0;
  bool operator==(const SyncPositions&) const = default;
};

// The workspaces synced with the peer, or why the sync failed.
using SyncOutcome = std::variant<std::vector<std::string>, std::string>;

PeerRow peer_from_row(const db::Row& row);
Task<std::optional<PeerRow>> peer_by_node_id(db::Handle& db, std::string node_id);
// Newest first: by last contact, else last sighting, else creation.
Task<std::vector<PeerRow>> list_peer_rows(db::Handle& db);
Task<void> add_manual_peer(db::Handle& db, std::string node_id, std::vector<std::string> addresses);
// Also drops the peer's sync positions; true when a peer row went.
Task<bool> delete_peer(db::Handle& db, std::string node_id);
Task<void> record_discovered(db::Handle& db, std::string node_id);
Task<void> record_contact_error(db::Handle& db, std::string node_id, std::string error);
// Stores the address the device introduced itself from; true when it differs from the stored one.
Task<bool> record_learned_address(db::Handle& db, std::string node_id, std::string address);

// Inserts the row, or updates the introduced fields and clears `last_error`; keeps the rest.
Task<void> upsert_peer_from_cert(db::Handle& db, const CertPeer& peer, std::int64_t now_ms);

// Bounds the non-manual strangers' rows: each source keeps its 32 seen or contacted most recently,
// and of those at most 500 stay, a source's newest before any source's second newest, so one
// source's many rows never push out another's. Manual peers, this user's devices and those of
// users known by the key the row carries always stay.
inline constexpr int kStrangersPerSource = 32;
inline constexpr int kStrangers = 500;
Task<void> prune_nearby_peers(db::Handle& db);
// Drops non-manual peers whose latest sighting or contact is before `cutoff_ms`.
Task<void> prune_stale_peers(db::Handle& db, std::int64_t cutoff_ms);

Task<SyncPositions> sync_positions(db::Handle& db, std::string node_id, std::string team_id);
// Positions only grow, whatever order writers arrive in.
Task<void> record_pulled_after(db::Handle& db, std::string node_id, std::string team_id, std::int64_t position);
Task<void> record_pushed_after(db::Handle& db, std::string node_id, std::string team_id, std::int64_t position);
Task<void> record_sync_outcome(db::Handle& db, std::string node_id, SyncOutcome outcome);

}  // namespace spindlecrest::net::peers
