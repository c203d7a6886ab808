// A device on loopback with its own identity, database file, endpoint and sync server, and
// the two-device team most sync tests start from.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "net/connect/connect.hpp"
#include "net/peers/peers.hpp"
#include "net/server/serve.hpp"
#include "net/server/sync_server.hpp"
#include "net/sync/sync.hpp"
#include "support/devices.hpp"

namespace sc_test {

using namespace spindlecrest::net;

// A device with its own identity and file, an endpoint on loopback and a server.
struct Node : sc_test::Device {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<p2p::Router> router;
  std::shared_ptr<SyncProtocol> protocol;
  std::atomic<int> data_changes = 0;
  std::atomic<int> network_changes = 0;

  using Serve = std::function<p2p::Router::Handler(std::shared_ptr<SyncProtocol>)>;
  // The real server; refusals close after half a second, and a request must be read within
  // `read`. `served` keeps the server's own read window.
  static Serve served_within(std::chrono::milliseconds read) {
    return [read](std::shared_ptr<SyncProtocol> p) -> p2p::Router::Handler {
      return [p, read](p2p::Connection c) {
        return serve_connection(std::move(c), p, {.refusal_delivery = std::chrono::milliseconds(500), .read = read});
      };
    };
  }
  static p2p::Router::Handler served(std::shared_ptr<SyncProtocol> p) { return served_within(kRequestRead)(p); }

  p2p::SecretKey key = p2p::SecretKey::generate();
  Serve serve;

  p2p::P2pLimits limits;

  explicit Node(const std::string& name, Serve how = served, p2p::P2pLimits slots = {})
      : Device("net-sync-" + name), serve(std::move(how)), limits(slots) {
    endpoint = p2p::Endpoint::bind(config({boost::asio::ip::make_address("127.0.0.1"), 0}));
    protocol = std::make_shared<SyncProtocol>(SyncProtocol{
        endpoint->node_id().hex(), db.pool, vault, [this](bool data) { ++(data ? data_changes : network_changes); }});
    router = p2p::Router::spawn(endpoint, kSyncAlpn, serve(protocol));
  }
  ~Node() { block_on(router->shutdown()); }

  p2p::EndpointConfig config(p2p::UdpAddr where) const {
    p2p::EndpointConfig cfg;
    cfg.alpns = {kSyncAlpn};
    cfg.bind_addrs = {where};
    cfg.secret_key = key;
    cfg.limits = limits;
    return cfg;
  }
  // Goes away and comes back with the same key on the same port.
  void stop_serving() { block_on(router->shutdown()); }
  void serve_again() {
    endpoint = p2p::Endpoint::bind(config(endpoint->bound_sockets().front()));
    router = p2p::Router::spawn(endpoint, kSyncAlpn, serve(protocol));
  }

  // Another device of `same`'s user: the same identity keys, a device id of its own.
  Node(const std::string& name, const Node& same) : Node(name) {
    exec("UPDATE app_settings SET value = ? WHERE key = 'identity.user_id'", same.me.user_id);
    exec("DELETE FROM users WHERE user_id = ?", me.user_id);
    add_user(same.me, "Me");
    me = identity_from_secret(same.me.user_id, new_ulid_string(), same.me.secret());
    unlock();
  }

  std::string node() const { return endpoint->node_id().hex(); }
  void knows(const Node& other, std::optional<std::string> at = std::nullopt) {
    block_on(peers::add_manual_peer(pool(), other.node(), {at.value_or(other.address())}));
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(endpoint->bound_sockets().front().port()); }
  ConnectedPeer dial(const Node& other) {
    knows(other);
    return block_on(connect_peer(*endpoint, *protocol, other.node()));
  }
  PeerSyncOutcome sync_with(const Node& other, NetTimings timings = {}) {
    knows(other);
    return block_on(sync_peer(*endpoint, *protocol, other.node(), timings));
  }
  std::string sync_error(const Node& other, NetTimings timings = {}) {
    try {
      sync_with(other, timings);
    } catch (const AppError& e) {
      return e.text();
    }
    return "synced";
  }
  void add_connections(const std::string& team, int n, const std::string& notes = "") {
    for (int i = 0; i < n; ++i) insert_connection(team, "c" + std::to_string(i), notes);
    flush();
  }
  std::int64_t log_count(const std::string& team) {
    return *scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE team_id = ?", team);
  }
  std::int64_t last_seq(const std::string& team) {
    return *scalar<std::int64_t>("SELECT MAX(rowid) FROM operations_log WHERE team_id = ?", team);
  }
  peers::SyncPositions positions(const Node& other, const std::string& team) {
    return block_on(peers::sync_positions(pool(), other.node(), team));
  }
};

// `member` admitted to the admin's `team` with `role`, holding the key; the member has the log.
inline void admit(Node& admin, Node& member, const std::string& team, const std::string& role,
                  const std::string& member_name = "Member", const std::string& admin_name = "Admin") {
  admin.add_user(member.me, member_name);
  admin.add_member(team, member, role);
  block_on(membership::maintain_team(admin.pool(), *admin.vault, {team}));
  admin.flush();
  member.add_user(admin.me, admin_name);
  sc_test::exchange(admin, member, team);
}

// A team founded on `admin` with `member` as an editor holding the key; the member has the log.
inline std::string team_of(Node& admin, Node& member) {
  auto team = admin.found_team();
  admit(admin, member, team, "EDITOR");
  return team;
}

}  // namespace sc_test
