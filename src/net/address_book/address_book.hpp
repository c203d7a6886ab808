// The address book as the page sees it: peer rows as PeerInfo records, and adding, removing and
// contacting peers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "state/app_state.hpp"

namespace spindlecrest::net {

struct PeerInfo {
  std::string node_id;
  std::optional<std::string> display_name;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::string> fingerprint;
  std::optional<std::string> trust;
  std::vector<std::string> addresses;
  bool is_manual = false;
  bool nearby = false;
  std::optional<std::int64_t> discovered_at;
  std::optional<std::int64_t> last_seen;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> sync_error;
};

// The 14 keys in order; absent values as null.
void to_json(Json& j, const PeerInfo& info);

// Newest first; while networking runs, this device's own row is left out.
Task<std::vector<PeerInfo>> list_peer_infos(AppState& state);
// NotFound "peer" when the node id has no row.
Task<PeerInfo> peer_info(AppState& state, std::string node_id);
// Net "Peer networking is off" unless a node runs; an unreachable peer is no failure (its
// `lastError` says why).
Task<PeerInfo> contact_peer_now(AppState& state, std::string node_id);
Task<PeerInfo> add_peer(AppState& state, std::string address_text);
Task<void> remove_peer(AppState& state, std::string node_id);

}  // namespace spindlecrest::net
