// One device for the peer suites: its file, identity, node on loopback and a server for the
// sync protocol.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "db/db_fixture.hpp"
#include "net/cert/cert.hpp"
#include "net/connect/connect.hpp"
#include "net/peers/peers.hpp"
#include "net/server/serve.hpp"
#include "oplog/team_id.hpp"
#include "vault/identity.hpp"

namespace sc_test {

using namespace spindlecrest;
using namespace spindlecrest::net;

inline p2p::UdpAddr at(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

// One device: its file, identity, node and a server for the sync protocol.
struct NetDevice {
  // Refusals close after half a second.
  static constexpr ServeTimings kServe{.refusal_delivery = std::chrono::milliseconds(500)};

  MigratedDb db;
  std::shared_ptr<Vault> vault = new_vault();
  Identity me;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<p2p::Router> router;
  std::shared_ptr<SyncProtocol> protocol;
  std::atomic<int> changes = 0;

  explicit NetDevice(const std::string& name, const std::string& user, ServeTimings serve = kServe)
      : NetDevice(name, generate_identity(user, name), serve) {}
  // A device of the identity's user (a user's devices share the identity secret).
  NetDevice(const std::string& name, Identity identity, ServeTimings serve = kServe, p2p::P2pLimits limits = {})
      : db("net-device-" + name), me(std::move(identity)) {
    block_on(db.db().execute(
        "INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, 1, 1)",
        me.user_id, "User " + name, db::Blob(me.signing_key.bytes.begin(), me.signing_key.bytes.end()),
        db::Blob(me.encryption_key.bytes.begin(), me.encryption_key.bytes.end())));
    vault->unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret()));
    p2p::EndpointConfig cfg;
    cfg.alpns = {kSyncAlpn};
    cfg.bind_addrs = {at("127.0.0.1", 0)};
    cfg.limits = limits;
    endpoint = p2p::Endpoint::bind(std::move(cfg));
    protocol = std::make_shared<SyncProtocol>(
        SyncProtocol{endpoint->node_id().hex(), db.pool, vault, [this](bool) { ++changes; }});
    router = p2p::Router::spawn(endpoint, kSyncAlpn, [p = protocol, serve](p2p::Connection c) {
      return serve_connection(std::move(c), p, serve);
    });
  }
  ~NetDevice() { block_on(router->shutdown()); }

  std::string address() const { return "127.0.0.1:" + std::to_string(endpoint->bound_sockets().front().port()); }
  void knows(const NetDevice& other) {
    block_on(peers::add_manual_peer(db.db(), other.endpoint->node_id().hex(), {other.address()}));
  }
  std::string connect_error(const std::string& node, NetTimings timings = {}) {
    try {
      block_on(connect_peer(*endpoint, *protocol, node, timings));
    } catch (const AppError& e) {
      return e.text();
    }
    return "connected";
  }
};

// A node of its own on `ip` (of 127.0.0.0/8) that dials a device `count` times and holds what
// it got, saying nothing.
struct ConnectionHolder {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::vector<p2p::Connection> held;
  ConnectionHolder(const p2p::Endpoint& target, const std::string& ip, int count) {
    p2p::EndpointConfig cfg;
    cfg.alpns = {kSyncAlpn};
    cfg.bind_addrs = {at(ip.c_str(), 0)};
    endpoint = p2p::Endpoint::bind(std::move(cfg));
    p2p::NodeAddr to{target.node_id(), target.bound_sockets(), {}};
    for (int i = 0; i < count; ++i) {
      try {
        held.push_back(block_on(endpoint->connect(to, kSyncAlpn)));
      } catch (const AppError&) {
        // Refused: held is shorter.
      }
    }
  }
  ~ConnectionHolder() { block_on(endpoint->close()); }
};

// A certificate naming `node`, signed by `as`: any key pair may name any node whose TLS key it holds.
inline DeviceCert cert_for(const Identity& as, const std::string& node, const std::string& name) {
  DeviceCert cert{as.user_id,
                  as.device_id,
                  name,
                  node,
                  to_hex(as.signing_key.span()),
                  to_hex(x25519_public_key(as.encryption_secret).span()),
                  ""};
  cert.signature = to_hex(as.sign(cert_signing_bytes(cert)));
  return cert;
}

// A bare node of its own on `ip` (of 127.0.0.0/8) that dials a device `count` times, introduces
// itself as `as` on each connection and holds those that were welcomed; with `relay`, only
// through that relay.
struct IntroducedNode {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::vector<p2p::Connection> held;
  IntroducedNode(const p2p::Endpoint& target, const std::string& ip, const Identity& as, int count,
                 const std::string& name = "Stranger", const std::string& relay = {}) {
    p2p::EndpointConfig cfg;
    cfg.alpns = {kSyncAlpn};
    cfg.bind_addrs = {at(ip.c_str(), 0)};
    if (!relay.empty()) {
      cfg.relay_mode = p2p::RelayMode::Custom;
      cfg.relays = {relay};
    }
    endpoint = p2p::Endpoint::bind(std::move(cfg));
    p2p::NodeAddr to = relay.empty() ? p2p::NodeAddr{target.node_id(), target.bound_sockets(), {}}
                                     : p2p::NodeAddr{target.node_id(), {}, {relay}};
    const Request hello = request::Hello{cert_for(as, endpoint->node_id().hex(), name)};
    for (int i = 0; i < count; ++i) {
      try {
        auto conn = block_on(endpoint->connect(to, kSyncAlpn));
        auto answer = block_on(send_request(conn, hello));
        if (std::holds_alternative<response::Welcome>(answer)) held.push_back(std::move(conn));
      } catch (const AppError&) {
        // Refused: held is shorter.
      }
    }
  }
  ~IntroducedNode() { block_on(endpoint->close()); }
};

// Whether each of the node's connections still answers a request for the workspace's log.
inline std::vector<bool> answering(IntroducedNode& n, const std::string& team) {
  const Request ask = request::SyncLog{team, 0, 10};
  std::vector<bool> out;
  for (auto& conn : n.held) {
    try {
      block_on(send_request(conn, ask));
      out.push_back(true);
    } catch (const AppError&) {
      out.push_back(false);
    }
  }
  return out;
}

// A stranger opening connection after connection to a device and introducing each: a node of
// its own on each of `ips` (of 127.0.0.0/8), `each` connections on each node, held until the
// value goes.
inline std::vector<std::unique_ptr<IntroducedNode>> churn(const p2p::Endpoint& target,
                                                          const std::vector<std::string>& ips, int each) {
  const Identity as = generate_identity("userChurn", "deviceChurn");
  std::vector<std::unique_ptr<IntroducedNode>> out;
  for (const auto& ip : ips) out.push_back(std::make_unique<IntroducedNode>(target, ip, as, each));
  return out;
}

// `count` addresses of one network: `prefix` followed by 2, 3 and on ("127.0.1." gives 127.0.1.2...).
inline std::vector<std::string> addresses_in(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(2 + i));
  return out;
}

// One address in each of `count` networks (/24s): 127.1.0.2, 127.1.1.2 and on.
inline std::vector<std::string> one_in_each_network(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.1." + std::to_string(i) + ".2");
  return out;
}

// The ways a stranger may spread its stream of connections over more slots than a device has:
// seventeen nodes of eight on one address, a node of one on each of 136 addresses of one network,
// or on one address in each of 136 networks. Against the first two even a device that has only
// introduced itself keeps its connection (the stranger's own source or network makes way); the
// last one, holding no more of any network than the device, closes the oldest stranger, so
// only a device running an exchange keeps its connection (`from_the_hello` false).
struct Churner {
  const char* name;
  std::vector<std::string> ips;
  int each;
  bool from_the_hello;
};
inline std::vector<Churner> churners() {
  return {{"one address", std::vector<std::string>(17, "127.0.0.2"), 8, true},
          {"many addresses of one network", addresses_in("127.0.1.", 136), 1, true},
          {"one address in each of many networks", one_in_each_network(136), 1, false}};
}

// A directory row for `who` on the device: a user it has heard of, not yet a teammate.
inline void add_user_row(NetDevice& d, const Identity& who, const std::string& name) {
  block_on(d.db.db().execute(
      "INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)"
      " VALUES (?, ?, ?, ?, 1, 1)",
      who.user_id, name, db::Blob(who.signing_key.bytes.begin(), who.signing_key.bytes.end()),
      db::Blob(who.encryption_key.bytes.begin(), who.encryption_key.bytes.end())));
}

// `who` a member of the device's workspace, added by the device's user (the founder by nobody).
inline void add_member_row(NetDevice& d, const std::string& team, const Identity& who, const std::string& name,
                           const std::string& role) {
  std::optional<std::string> added_by;
  if (who.user_id != d.me.user_id) added_by = d.me.user_id;
  block_on(d.db.db().execute(
      "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, added_by,"
      " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 20, 20)",
      team, who.user_id, name, role, db::Blob(who.signing_key.bytes.begin(), who.signing_key.bytes.end()),
      db::Blob(who.encryption_key.bytes.begin(), who.encryption_key.bytes.end()), added_by));
}

// A workspace the device's user founded, with `who` as an editor: a teammate the device knows.
inline std::string add_teammate(NetDevice& d, const Identity& who, const std::string& name = "Known") {
  const std::string team = oplog::new_team_id(d.me.signing_key.span());
  block_on(d.db.db().execute(
      "INSERT INTO teams (team_id, name, key_version, created_by, created_at, updated_at) VALUES (?, ?, 1, ?, 10, 10)",
      team, "Team " + name, d.me.user_id));
  add_member_row(d, team, d.me, "Me", "ADMIN");
  add_member_row(d, team, who, name, "EDITOR");
  add_user_row(d, who, name);
  return team;
}

}  // namespace sc_test
