/*
 * Joins the stored peer rows with live state (the running node, the nearby set and the vault's
 * identity) into the records the page shows, and changes those rows when peers are added,
 * contacted or removed. list_peer_infos builds the records; peer_info picks one from that list,
 * and adding and contacting end by reading through it, so the views agree. Adding writes the row
 * first and contacts the device afterwards, undoing the write if a different device answers.
 * Adding and removing raise a change notice once the row is written.
 */
#include "net/address_book/address_book.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/app_error.hpp"
#include "crypto/crypto.hpp"
#include "net/address/address.hpp"
#include "net/cert/cert.hpp"
#include "net/connect/connect.hpp"
#include "net/discovery/discovery.hpp"
#include "net/node/lifecycle.hpp"
#include "net/node/node_config.hpp"
#include "net/peers/peers.hpp"

namespace spindlecrest::net {

namespace {

// Keeps the key in the object with a null value, so a reader of the JSON finds the same keys for
// each peer.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A contact refused because the device that answered has another node id (the transport's text).
bool another_node_answered(const std::string& error) { return error.find("the device is node ") != std::string::npos; }

// Empty while the vault is locked or holds no identity. peer_trust then has no own user to match
// and judges the peer against that empty id.
std::string own_user_id(const Vault& vault) {
  auto identity = vault.vault_is_unlocked() ? vault.vault_identity() : nullptr;
  return identity ? identity->user_id : std::string();
}

// The lock is held only while the handles are fetched. Callers go on using them after it is
// released, so a slow dial doesn't hold it.
Task<std::optional<NodeHandles>> running_handles(NetState& net) {
  auto guard = co_await net.running_lock.lock();
  if (!net.running) co_return std::nullopt;
  co_return running_node(net);
}

// The running node's id, else the one the unlocked identity derives; none while locked.
Task<std::optional<std::string>> own_node_id(AppState& state) {
  if (auto node = co_await running_handles(state.net)) co_return node->endpoint->node_id().hex();
  if (!state.vault->vault_is_unlocked()) co_return std::nullopt;
  auto identity = state.vault->vault_identity();
  if (!identity) co_return std::nullopt;
  co_return derive_node_key(*identity).public_key().hex();
}

}  // namespace

void to_json(Json& out, const PeerInfo& info) {
  out = Json::object();
  out["nodeId"] = info.node_id;
  out["displayName"] = or_null(info.display_name);
  out["userId"] = or_null(info.user_id);
  out["deviceId"] = or_null(info.device_id);
  out["fingerprint"] = or_null(info.fingerprint);
  out["trust"] = or_null(info.trust);
  out["addresses"] = info.addresses;
  out["isManual"] = info.is_manual;
  out["nearby"] = info.nearby;
  out["discoveredAt"] = or_null(info.discovered_at);
  out["lastSeen"] = or_null(info.last_seen);
  out["lastError"] = or_null(info.last_error);
  out["lastSyncAt"] = or_null(info.last_sync_at);
  out["syncError"] = or_null(info.sync_error);
}

Task<std::vector<PeerInfo>> list_peer_infos(AppState& state) {
  auto rows = co_await peers::list_peer_rows(*state.db);
  std::string me = own_user_id(*state.vault);
  std::optional<std::string> own_node;
  if (auto node = co_await running_handles(state.net)) own_node = node->endpoint->node_id().hex();
  // A copy, so the lock is released at the end of this statement and isn't held across the
  // database awaits in the loop.
  std::set<std::string> nearby = *state.net.nearby.lock();

  // Trust depends only on user id and key here, so a user with three devices under one key costs
  // one peer_trust call instead of three.
  std::map<std::pair<std::string, db::Blob>, Trust> trusts;
  std::vector<PeerInfo> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    if (own_node && row.node_id == *own_node) continue;
    PeerInfo info;
    info.node_id = row.node_id;
    info.display_name = std::move(row.display_name);
    // Copied, not moved, because the row's user_id is read again below for trust; node_id is
    // copied for the same reason, for the nearby test.
    info.user_id = row.user_id;
    info.device_id = std::move(row.device_id);
    // A fingerprint needs only the key. Trust needs the user id as well, so a row with a key alone
    // shows a fingerprint and no trust.
    if (row.user_key) info.fingerprint = key_fingerprint(*row.user_key);
    if (row.user_id && row.user_key) {
      auto key = std::make_pair(*row.user_id, *row.user_key);
      auto found = trusts.find(key);
      if (found == trusts.end()) {
        auto trust = co_await peer_trust(*state.db, me, *row.user_id, *row.user_key);
        found = trusts.emplace(std::move(key), trust).first;
      }
      info.trust = std::string(trust_name(found->second));
    }
    info.addresses = parse_address_list(row.addresses);
    // Where the device last came from, which is dialled beside the manual addresses.
    if (row.learned_address &&
        std::find(info.addresses.begin(), info.addresses.end(), *row.learned_address) == info.addresses.end())
      info.addresses.push_back(*row.learned_address);
    info.is_manual = row.is_manual;
    info.nearby = nearby.count(row.node_id) > 0;
    info.discovered_at = row.discovered_at;
    info.last_seen = row.last_seen;
    info.last_error = std::move(row.last_error);
    info.last_sync_at = row.last_sync_at;
    info.sync_error = std::move(row.sync_error);
    out.push_back(std::move(info));
  }
  co_return out;
}

// Searches the full list, so what that list leaves out is not found here either: while networking
// runs, asking for this device's own id throws NotFound.
Task<PeerInfo> peer_info(AppState& state, std::string node_id) {
  auto all = co_await list_peer_infos(state);
  for (auto& info : all) {
    if (info.node_id == node_id) co_return std::move(info);
  }
  throw AppError::not_found("peer");
}

Task<PeerInfo> contact_peer_now(AppState& state, std::string node_id) {
  auto node = co_await running_handles(state.net);
  if (!node) throw AppError::net("Peer networking is off");
  // Unreachable is shown through the row's last error.
  co_await reach_peer(*node->endpoint, *node->handler, node_id);
  // Read after the attempt, so the record shows the row as the attempt left it. node_id is moved
  // only here, its last use.
  co_return co_await peer_info(state, std::move(node_id));
}

Task<PeerInfo> add_peer(AppState& state, std::string address_text) {
  auto parsed = parse_peer_address(address_text);
  std::string node_id = parsed.node_id.hex();
  // Works with networking off too, as long as the vault is unlocked. With networking off and the
  // vault locked there is no own id to compare, and the check is passed over.
  auto own = co_await own_node_id(state);
  if (own && *own == node_id) throw AppError::validation("That's this device's own address");
  // Must be read before add_manual_peer writes, since it is what the row is put back to if another
  // device answers.
  auto before = co_await peers::peer_by_node_id(*state.db, node_id);
  co_await peers::add_manual_peer(*state.db, node_id, parsed.addresses);
  state.net.notify_change(false);
  bool running = (co_await running_handles(state.net)).has_value();
  // With networking off the peer is saved without being contacted, so nothing confirms the address
  // yet.
  if (!running) co_return co_await peer_info(state, std::move(node_id));
  auto info = co_await contact_peer_now(state, node_id);
  // Only this one failure undoes the add. A device that is merely unreachable stays saved, with
  // its error in the record. The test searches for the transport's wording, so the two texts must
  // change together.
  if (!info.last_error || !another_node_answered(*info.last_error)) co_return info;
  // The address belongs to another device: the row goes back to what it was, or away.
  if (before) {
    // Puts back only the addresses and the manual flag; other columns the contact may have updated
    // keep their new values.
    co_await state.db->execute("UPDATE peers SET addresses = ?, is_manual = ? WHERE node_id = ?", before->addresses,
                               before->is_manual ? 1 : 0, node_id);
  } else {
    co_await peers::delete_peer(*state.db, node_id);
  }
  state.net.notify_change(false);
  throw AppError::validation(
      "Another device answered at that address, so it wasn't saved. Check the share address shown on the device you "
      "meant.");
}

Task<void> remove_peer(AppState& state, std::string node_id) {
  co_await peers::delete_peer(*state.db, node_id);
  // The nearby set is held in memory apart from the table, so deleting the row doesn't clear the
  // id from it.
  state.net.nearby.lock()->erase(node_id);
  state.net.notify_change(false);
}

}  // namespace spindlecrest::net
