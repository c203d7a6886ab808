// The peer commands through a real dispatcher, on real files, with networking off and on.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/time.hpp"
#include "net/node/lifecycle.hpp"
#include "net/node/node_config.hpp"
#include "net/peers/peers.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "support/devices.hpp"
#include "support/dispatch.hpp"
#include "support/null_shell.hpp"

namespace sc_test {
namespace {

using namespace spindlecrest;

// Runs the peer commands on a device whose node listens on loopback. Networking stays off until
// start(), and node_id() and address() may be called only after it, since they read the running
// endpoint. Tests that need a peer who answers start a second Host and pass its address() to the
// first. The destructor stops networking while the state and the database still exist.
struct Host : Device {
  NullShell shell;
  AppState state;
  std::unique_ptr<Dispatcher> dispatcher;
  int events = 0;

  explicit Host(const std::string& name) : Device(name) {
    state.db = db.pool;
    state.vault = vault;
    state.net.pool = db.pool;
    state.net.vault = vault;
    state.net.loopback_only = true;
    // Without the sync loop no background round can change peer rows or the event count in the
    // middle of a test.
    state.net.spawn_sync_loop = false;
    state.net.notify_change = [this](bool data) {
      // Counts only the notices that report no change of data.
      if (!data) ++events;
    };
    dispatcher = std::make_unique<Dispatcher>(state, shell);
    register_peer_commands(*dispatcher);
  }
  ~Host() { block_on(net::stop_networking(state.net)); }

  void start() {
    // Port 0 lets the system pick a free port, so several hosts can run in one test. address()
    // therefore asks the bound socket for the real number.
    block_on(settings::set_app_setting(pool(), "net.settings", R"({"enabled":true,"port":0})"));
    block_on(net::start_networking(state.net));
    ASSERT_TRUE(state.net.running);
  }
  std::string node_id() { return state.net.running->router->endpoint()->node_id().hex(); }
  std::string address() {
    auto port = state.net.running->router->endpoint()->bound_sockets().front().port();
    return node_id() + "@127.0.0.1:" + std::to_string(port);
  }
  Answer call(const std::string& cmd, Json args) { return sc_test::call(*dispatcher, cmd, std::move(args)); }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto a = call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.text;
    return a.ok ? Json::parse(a.text) : Json();
  }
  std::string refused(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd << " succeeded";
    return a.text;
  }
};

// A well-formed node id from a fresh key, which no running device answers to.
std::string stranger() { return p2p::SecretKey::generate().public_key().hex(); }

TEST(PeerCommands, AddPeerStoresTheListAndReAddingReplacesIt) {
  Host h("peers-add");
  std::string id = stranger();
  // The peer is first seen on the network and then added by hand, so the add meets an existing row
  // and must keep its discovery time.
  block_on(net::peers::record_discovered(h.pool(), id));
  auto discovered = h.scalar<std::int64_t>("SELECT discovered_at FROM peers WHERE node_id = ?", id);

  auto info = h.ok("add_peer", {{"address", id + "@Box.Example:22, 10.0.0.1"}});
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  // Compared as a sequence, so this pins the order of the fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "displayName", "userId", "deviceId", "fingerprint", "trust",
                                            "addresses", "isManual", "nearby", "discoveredAt", "lastSeen", "lastError",
                                            "lastSyncAt", "syncError"}));
  // The host name is put in lower case, the space after the comma is dropped, and the address
  // without a port gets 47474.
  EXPECT_EQ(info["addresses"], Json::parse(R"(["box.example:22","10.0.0.1:47474"])"));
  EXPECT_EQ(info["isManual"], true);
  EXPECT_EQ(info["discoveredAt"], *discovered) << "the sighting stays";
  EXPECT_TRUE(info["fingerprint"].is_null() && info["trust"].is_null()) << "no user key stored";
  EXPECT_EQ(h.events, 1);

  // An id without addresses empties the stored list: adding again replaces it and doesn't merge.
  info = h.ok("add_peer", {{"address", id}});
  EXPECT_EQ(info["addresses"], Json::array());
  EXPECT_EQ(*h.scalar<std::string>("SELECT addresses FROM peers WHERE node_id = ?", id), "[]");

  // Refused texts store nothing; this device's own id is refused while networking is off too.
  EXPECT_EQ(h.refused("add_peer", {{"address", stranger() + "@host:0"}}), "Invalid address: host:0");
  EXPECT_EQ(h.refused("add_peer", {{"address", "nope"}}),
            "That isn't a node ID. Paste the other device's share address, shown in its Network & peers under This "
            "device.");
  // The node key is derived from the vault's identity, so the own id is known without a running
  // node.
  std::string own = net::derive_node_key(*h.vault->vault_identity()).public_key().hex();
  EXPECT_EQ(h.refused("add_peer", {{"address", own}}), "That's this device's own address");
  EXPECT_EQ(h.count("peers"), 1);
}

TEST(PeerCommands, ListingHidesTheOwnRowOnlyWhileRunningAndClassifiesKeys) {
  Host h("peers-list");
  std::string own = net::derive_node_key(*h.vault->vault_identity()).public_key().hex();
  Identity friend_of = generate_identity(new_ulid_string(), new_ulid_string());
  h.add_user(friend_of, "Friend");
  // Sharing a team with this user is what makes the friend a known user.
  h.insert_member(h.found_team(), friend_of, "Friend", "EDITOR", h.me.user_id);
  std::string same = stranger(), known = stranger(), odd = stranger();
  // Seen now, so the stale prune of the start keeps them.
  const std::int64_t now = now_ms();
  h.exec("INSERT INTO peers (node_id, discovered_at, created_at) VALUES (?, ?, 1)", own, now);
  // Flipping one bit of the first byte gives a key of the right length that doesn't match the
  // user's real one.
  auto key_row = [&](const std::string& node, const Identity& user, bool right_key) {
    db::Blob key(user.signing_key.bytes.begin(), user.signing_key.bytes.end());
    if (!right_key) key[0] ^= 1;
    h.exec("INSERT INTO peers (node_id, user_id, user_key, discovered_at, created_at) VALUES (?, ?, ?, ?, 2)", node,
           user.user_id, key, now);
  };
  key_row(same, h.me, true);
  key_row(known, friend_of, true);
  key_row(odd, friend_of, false);

  auto trust_of = [&](const Json& list) {
    std::map<std::string, std::string> out;
    for (const auto& p : list)
      out[p["nodeId"].get<std::string>()] = p["trust"].is_null() ? "null" : p["trust"].get<std::string>();
    return out;
  };
  // While networking is off the own row is listed like the others, with no trust value because it
  // has no user key.
  auto off = trust_of(h.ok("list_peers"));
  EXPECT_EQ(off, (std::map<std::string, std::string>{
                     {own, "null"}, {same, "sameUser"}, {known, "knownUser"}, {odd, "keyMismatch"}}));
  h.start();
  EXPECT_EQ(h.node_id(), own);
  auto on = trust_of(h.ok("list_peers"));
  EXPECT_EQ(on.count(own), 0u) << "the own row is hidden while running";
  EXPECT_EQ(on.size(), 3u);

  // Only the state's vault is replaced. The network part keeps the unlocked one, so the node goes
  // on running.
  h.state.vault = new_vault();
  auto locked = trust_of(h.ok("list_peers"));
  EXPECT_EQ(locked[same], "unknown") << "no own user id while locked, so no workspace shared with it";
}

TEST(PeerCommands, RemoveAndContact) {
  Host h("peers-remove");
  std::string id = stranger();
  h.ok("add_peer", {{"address", id}});
  // Put in by hand, so that the removal can be seen to clear the nearby set as well as the row.
  h.state.net.nearby.lock()->insert(id);
  h.events = 0;
  EXPECT_EQ(h.ok("remove_peer", {{"nodeId", id}}), Json(nullptr));
  EXPECT_EQ(h.ok("remove_peer", {{"nodeId", stranger()}}), Json(nullptr));
  EXPECT_EQ(h.events, 2) << "an unknown id still raises the event";
  EXPECT_TRUE(h.state.net.nearby.lock()->empty());
  EXPECT_EQ(h.count("peers"), 0);

  // The peer is already gone, yet the answer is about networking: that check comes first, and only
  // after start() is the missing peer reported.
  EXPECT_EQ(h.refused("contact_peer", {{"nodeId", id}}), "Peer networking is off");
  h.start();
  EXPECT_EQ(h.refused("contact_peer", {{"nodeId", id}}), "peer not found");
  h.ok("add_peer", {{"address", id}});
  // A failed contact is not a failed command. The answer is the peer's row with the reason in
  // lastError.
  auto info = h.ok("contact_peer", {{"nodeId", id}});
  EXPECT_TRUE(info["lastSeen"].is_null());
  ASSERT_TRUE(info["lastError"].is_string());
  EXPECT_EQ(info["lastError"].get<std::string>().rfind("Could not connect: ", 0), 0u) << info["lastError"];

  // Another device on loopback: adding it while running contacts it at once.
  Host other("peers-other");
  other.start();
  info = h.ok("add_peer", {{"address", other.address()}});
  EXPECT_TRUE(info["lastSeen"].is_number()) << info;
  EXPECT_TRUE(info["lastError"].is_null());
  // The contact itself supplied the user id. Trust stays unknown because the two users share no
  // team.
  EXPECT_EQ(info["userId"], other.me.user_id);
  EXPECT_EQ(info["trust"], "unknown");
}

TEST(PeerCommands, AContactThatFailsOnADatabaseErrorRecordsItAndAnswers) {
  Host h("peers-db-error");
  Host other("peers-db-other");
  h.start();
  other.start();
  // This first contact must succeed, so it comes before the trigger that makes later ones fail.
  h.ok("add_peer", {{"address", other.address()}});
  // Remembering the device's certificate fails; recording the failure does not.
  block_on(h.pool().execute(
      "CREATE TRIGGER refuse_certificates BEFORE UPDATE OF user_key ON peers BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END"));
  // The aborted write of user_key ends up as text in lastError, and the command still answers.
  auto info = h.ok("contact_peer", {{"nodeId", other.node_id()}});
  ASSERT_TRUE(info["lastError"].is_string()) << info;
  EXPECT_NE(info["lastError"].get<std::string>().find("disk full"), std::string::npos) << info;
  // Only a failed write of that error fails the command.
  block_on(h.pool().execute(
      "CREATE TRIGGER refuse_errors BEFORE UPDATE OF last_error ON peers BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END"));
  // With both triggers in place the error can't be recorded either, so the command itself has to
  // report it.
  EXPECT_NE(h.refused("contact_peer", {{"nodeId", other.node_id()}}).find("disk full"), std::string::npos);
}

// An address where another device answers is not kept for the node id it was given with: neither
// beside a known device's addresses nor as a new row; the refusal says what is wrong.
TEST(PeerCommands, AnAddressWhereAnotherDeviceAnswersIsNotKept) {
  Host h("peers-wrong-node");
  Host b("peers-wrong-b");
  Host c("peers-wrong-c");
  h.start();
  b.start();
  c.start();
  h.ok("add_peer", {{"address", b.address()}});
  // A snapshot of b's row, compared after the refusals to show that neither its addresses nor its
  // manual mark changed.
  const auto b_row = block_on(net::peers::peer_by_node_id(h.pool(), b.node_id()));
  ASSERT_TRUE(b_row);
  // Everything from the @ on, so that another node id can be put in front of the place where c
  // answers.
  const std::string c_at = c.address().substr(c.address().find('@'));
  const std::string refusal =
      "Another device answered at that address, so it wasn't saved. Check the share address shown on the device you "
      "meant.";
  const std::string unknown = stranger();
  // The first id already has a row that must stay as it is; the second has none and must not gain
  // one.
  for (const auto& id : {b.node_id(), unknown}) {
    EXPECT_EQ(h.refused("add_peer", {{"address", id + c_at}}), refusal) << id;
  }
  auto kept = block_on(net::peers::peer_by_node_id(h.pool(), b.node_id()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->addresses, b_row->addresses);
  EXPECT_EQ(kept->is_manual, b_row->is_manual);
  EXPECT_FALSE(block_on(net::peers::peer_by_node_id(h.pool(), unknown))) << "no row for a node never reached";
}

}  // namespace
}  // namespace sc_test
