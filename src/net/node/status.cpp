/*
 * Holds the phase and texts of peer networking and merges them with settings, workspaces, pairing
 * and the live endpoint into one JSON record. The record is not a single snapshot: its sources are
 * read one after another under separate locks, with the database reads finished before
 * running_lock is taken. Node fields start as null, false or empty and are filled in only when a
 * node runs, so the keys are the same either way. A database error leaves default settings or an
 * empty workspace list.
 */
#include "net/node/status.hpp"

#include <algorithm>
#include <set>

#include "db/teams.hpp"
#include "net/node/node_config.hpp"
#include "net/node/running_node.hpp"

namespace spindlecrest::net {

namespace {

// IPv6 text contains colons itself, so brackets mark where the port begins: ::1 with port 80
// becomes "[::1]:80".
std::string address_text(const p2p::UdpAddr& a) {
  return a.address().is_v6() ? "[" + a.address().to_string() + "]:" + std::to_string(a.port())
                             : a.address().to_string() + ":" + std::to_string(a.port());
}

bool address_order(const p2p::UdpAddr& a, const p2p::UdpAddr& b) {
  if (a.address().is_v4() != b.address().is_v4()) return a.address().is_v4();
  if (a.address() != b.address()) return a.address() < b.address();
  return a.port() < b.port();
}

}  // namespace

std::string_view phase_text(NetPhase phase) {
  switch (phase) {
    case NetPhase::Off: return "off";
    case NetPhase::Starting: return "starting";
    case NetPhase::Online: return "online";
    case NetPhase::Error: return "error";
  }
  return "off";
}

void set_net_state(NetState& state, NetPhase phase, std::optional<std::string> error,
                   std::optional<std::string> warning) {
  {
    auto status = state.status.lock();
    *status = NetStatusText{phase, std::move(error), std::move(warning)};
  }
  // Called after the status lock is released, so a listener that reads the status at once doesn't
  // find it held.
  state.notify_change(false);
}

Task<Json> workspace_sync_summary(db::Handle& db) {
  // The LEFT JOIN keeps workspaces without any sync rows, giving a null time and 0 devices. COUNT
  // skips nulls: rows with times 100, null and 250 give lastSyncAt 250 and devices 2.
  auto rows = co_await db.query(
      "SELECT t.team_id, t.name, MAX(s.last_sync_at), COUNT(s.last_sync_at) FROM teams t "
      "LEFT JOIN sync_state s ON s.team_id = t.team_id WHERE t.is_deleted = 0 "
      "GROUP BY t.team_id ORDER BY t.is_personal DESC, LOWER(t.name), t.team_id");
  std::set<std::string> removed;
  for (const auto& team : co_await db::query_teams(db))
    if (team.removed) removed.insert(team.team_id);
  Json out = Json::array();
  for (const auto& row : rows) {
    // A workspace this user was removed from no longer syncs.
    if (removed.contains(row.get<std::string>(0))) continue;
    Json j = Json::object();
    j["teamId"] = row.get<std::string>(0);
    j["name"] = row.get<std::string>(1);
    auto last = row.get<std::optional<std::int64_t>>(2);
    j["lastSyncAt"] = last ? Json(*last) : Json(nullptr);
    j["devices"] = row.get<std::int64_t>(3);
    out.push_back(std::move(j));
  }
  co_return out;
}

Task<Json> network_status(NetState& state) {
  db::Handle& db = *state.pool;
  // Copies the texts and drops the lock within this statement, so it isn't held across the awaits
  // below.
  NetStatusText status = *state.status.lock();
  NetSettings settings;
  try {
    settings = co_await load_net_settings(db);
  } catch (const AppError&) {
  }
  Json workspaces = Json::array();
  try {
    workspaces = co_await workspace_sync_summary(db);
  } catch (const AppError&) {
  }
  std::optional<LastPaired> last_paired = state.pairing.lock()->last_paired;
  bool syncing = state.sync->syncing.load();

  Json j = Json::object();
  j["state"] = phase_text(status.phase);
  j["error"] = status.error ? Json(*status.error) : Json(nullptr);
  j["warning"] = status.warning ? Json(*status.warning) : Json(nullptr);
  j["nodeId"] = nullptr;
  j["port"] = nullptr;
  j["addresses"] = Json::array();
  j["shareAddress"] = nullptr;
  j["relayUrl"] = nullptr;
  j["relayConnected"] = false;
  j["settings"] = settings;
  j["pairing"] = nullptr;
  {
    // Keeps a stop from taking the node down while it is being read. The pairing lock is taken
    // inside this one, so code holding the pairing lock must not wait for running_lock.
    auto guard = co_await state.running_lock.lock();
    if (state.running) {
      const auto& endpoint = state.running->router->endpoint();
      std::string node = endpoint->node_id().hex();
      auto record = endpoint->address_record();
      std::sort(record.direct_addresses.begin(), record.direct_addresses.end(), address_order);
      Json addresses = Json::array();
      std::string joined;
      for (const auto& a : record.direct_addresses) addresses.push_back(address_text(a));
      if (record.home_relay) {
        addresses.push_back(*record.home_relay);
        j["relayUrl"] = *record.home_relay;
      }
      for (const auto& a : addresses) joined += (joined.empty() ? "" : ",") + a.get<std::string>();
      j["nodeId"] = node;
      auto bound = endpoint->bound_sockets();
      auto v4 = std::find_if(bound.begin(), bound.end(), [](const p2p::UdpAddr& b) { return b.address().is_v4(); });
      // The port really bound, which differs from the configured one after bind_endpoint's
      // fallback; it stays null without an IPv4 socket.
      if (v4 != bound.end()) j["port"] = v4->port();
      j["addresses"] = addresses;
      // Node N with addresses A and B gives "N@A,B", with the home relay last; without addresses
      // it is just "N".
      j["shareAddress"] = joined.empty() ? node : node + "@" + joined;
      j["relayConnected"] = endpoint->relay_connected();
      // Reading the status can change the slot: an offer that has expired or run out of tries is
      // removed here.
      auto code = current_pairing_code(*state.pairing.lock(), state.clock->now());
      if (code) j["pairing"] = *code;
    }
  }
  if (last_paired) {
    Json lp = Json::object();
    lp["displayName"] = last_paired->display_name;
    lp["deviceId"] = last_paired->device_id;
    lp["at"] = last_paired->at;
    j["lastPaired"] = lp;
  } else {
    j["lastPaired"] = nullptr;
  }
  j["syncing"] = syncing;
  j["workspaces"] = std::move(workspaces);
  co_return j;
}

// A value in share_address_set wins, even when no node runs. Otherwise the whole status is built,
// database reads included, for one field, which is null without a node.
Task<std::optional<std::string>> share_address(NetState& state) {
  std::optional<std::string> set = *state.share_address_set.lock();
  if (set) co_return set;
  Json status = co_await network_status(state);
  const Json& address = status.at("shareAddress");
  if (!address.is_string()) co_return std::nullopt;
  co_return address.get<std::string>();
}

}  // namespace spindlecrest::net
