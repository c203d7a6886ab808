// Two devices on loopback: the introduction both ways, its refusals, and the address set.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <functional>

#include "../p2p/p2ptool_process.hpp"
#include "core/hex.hpp"
#include "core/time.hpp"
#include "db/db_fixture.hpp"
#include "net/connect/connect.hpp"
#include "net/peers/peers.hpp"
#include "net/server/serve.hpp"
#include "support/net_device.hpp"
#include "vault/identity.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;
using sc_test::MigratedDb;

namespace {

using sc_test::at;

using Device = sc_test::NetDevice;

TEST(ConnectPeer, IntroducesBothWays) {
  Device a("deviceA", "userA"), b("deviceB", "userB");
  a.knows(b);
  auto peer = block_on(connect_peer(*a.endpoint, *a.protocol, b.endpoint->node_id().hex()));
  EXPECT_EQ(peer.cert.cert.user_id, "userB");
  EXPECT_EQ(peer.cert.cert.node_id, b.endpoint->node_id().hex());
  EXPECT_EQ(peer.app_version, "1.1.0");
  EXPECT_TRUE(peer.shared_teams.empty()) << "an unknown user shares nothing";
  auto row = block_on(peers::peer_by_node_id(b.db.db(), a.endpoint->node_id().hex()));
  ASSERT_TRUE(row) << "the server remembered the dialler";
  EXPECT_EQ(row->user_id, "userA");
  EXPECT_EQ(b.changes, 1);
  // The connection stays usable after the introduction; an unknown user may sync nothing.
  Request log = request::SyncLog{"t", 0, 10};
  auto answer = block_on(send_request(peer.connection, log));
  EXPECT_EQ(response_error(answer).text(), "Not a member of this workspace");
}

// Strangers' rows fill the address book; one more stranger introduces itself: the row of a
// teammate, with the address it was met at, stays.
TEST(ConnectPeer, AStrangersIntroductionNeverPushesOutAKnownDevicesRow) {
  Device a("deviceA", "userA"), teammate("deviceC", "userC"), stranger("deviceS", "userS");
  sc_test::add_teammate(a, teammate.me, "C");
  teammate.knows(a);
  stranger.knows(a);
  const std::string mate = teammate.endpoint->node_id().hex();
  block_on(connect_peer(*teammate.endpoint, *teammate.protocol, a.endpoint->node_id().hex())).connection.close(0, "");
  ASSERT_TRUE(block_on(peers::peer_by_node_id(a.db.db(), mate))->learned_address);
  block_on(a.db.db().with([](db::Connection& c) {
    for (int i = 0; i < 500; ++i)
      c.execute("INSERT INTO peers (node_id, user_id, last_seen, created_at) VALUES (?, ?, ?, 1)",
                "s" + std::to_string(i), "stranger" + std::to_string(i), now_ms() + 1000 + i);
  }));
  block_on(connect_peer(*stranger.endpoint, *stranger.protocol, a.endpoint->node_id().hex())).connection.close(0, "");
  auto row = block_on(peers::peer_by_node_id(a.db.db(), mate));
  ASSERT_TRUE(row) << "the teammate's row is gone";
  EXPECT_EQ(row->learned_address, teammate.address());
}

// A device is known by a live member row in a workspace both users are live members of: only
// then is the address it came from learned (and dialled by the sync loop). A user the directory
// alone names, a removed member, and a member of a workspace this user was removed from are
// strangers.
TEST(ConnectPeer, OnlyALiveTeammateInASharedWorkspaceIsKnown) {
  struct Case {
    const char* name;
    std::function<void(Device& a, const Identity& who)> setup;
    bool known;
  };
  auto set_deleted = [](Device& a, const std::string& user) {
    block_on(a.db.db().execute("UPDATE team_members SET is_deleted = 1, updated_at = 30 WHERE user_id = ?", user));
  };
  const Case cases[] = {
      {"teammate", [](Device& a, const Identity& who) { sc_test::add_teammate(a, who, "C"); }, true},
      {"directory row", [](Device& a, const Identity& who) { sc_test::add_user_row(a, who, "C"); }, false},
      {"removed member",
       [&](Device& a, const Identity& who) {
         sc_test::add_teammate(a, who, "C");
         set_deleted(a, who.user_id);
       },
       false},
      {"this user removed",
       [&](Device& a, const Identity& who) {
         sc_test::add_teammate(a, who, "C");
         set_deleted(a, a.me.user_id);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device a("deviceA", "userA"), peer("deviceC", "userC");
    c.setup(a, peer.me);
    peer.knows(a);
    block_on(connect_peer(*peer.endpoint, *peer.protocol, a.endpoint->node_id().hex())).connection.close(0, "");
    auto row = block_on(peers::peer_by_node_id(a.db.db(), peer.endpoint->node_id().hex()));
    EXPECT_EQ(row && row->learned_address.has_value(), c.known);
  }
}

// An address book nearly full of strangers met elsewhere; a stranger introduces itself from
// 127.0.0.2, then 127.0.0.3 introduces one self-made certificate after another (each a new user and
// node key): the stranger from 127.0.0.2 stays, and so do the rows of the user's own other device
// and of a teammate.
TEST(ConnectPeer, OneSourcesManyCertificatesPushOutNoOtherSourcesRows) {
  Device a("deviceA", "userA"), teammate("deviceC", "userC");
  Device own("deviceB", identity_from_secret(a.me.user_id, "deviceB", a.me.secret()));
  sc_test::add_teammate(a, teammate.me, "C");
  for (Device* d : {&own, &teammate}) {
    d->knows(a);
    block_on(connect_peer(*d->endpoint, *d->protocol, a.endpoint->node_id().hex())).connection.close(0, "");
  }
  // Seen later than anything below, so only the bound per source keeps the newcomers' rows apart.
  block_on(a.db.db().with([](db::Connection& c) {
    for (int i = 0; i < 480; ++i)
      c.execute("INSERT INTO peers (node_id, user_id, last_seen, created_at) VALUES (?, ?, ?, 1)",
                "met" + std::to_string(i), "elsewhere" + std::to_string(i), now_ms() + 3'600'000 + i);
  }));
  std::string lone;
  {
    sc_test::IntroducedNode met(*a.endpoint, "127.0.0.2", generate_identity("lone", "loneDevice"), 1);
    ASSERT_EQ(met.held.size(), 1u);
    lone = met.endpoint->node_id().hex();
  }
  constexpr int kFlood = 40;
  for (int i = 0; i < kFlood; ++i) {
    const auto n = std::to_string(i);
    sc_test::IntroducedNode flood(*a.endpoint, "127.0.0.3", generate_identity("flood" + n, "floodDevice" + n), 1);
    ASSERT_EQ(flood.held.size(), 1u) << "certificate " << i << " was not welcomed";
  }
  EXPECT_TRUE(block_on(peers::peer_by_node_id(a.db.db(), lone))) << "the stranger from 127.0.0.2 is gone";
  EXPECT_TRUE(block_on(peers::peer_by_node_id(a.db.db(), own.endpoint->node_id().hex()))) << "the own device's row";
  auto mate = block_on(peers::peer_by_node_id(a.db.db(), teammate.endpoint->node_id().hex()));
  ASSERT_TRUE(mate) << "the teammate's row is gone";
  EXPECT_EQ(mate->learned_address, teammate.address());
  auto flooded = block_on(a.db.db().scalar<std::int64_t>("SELECT COUNT(*) FROM peers WHERE user_id LIKE 'flood%'"));
  EXPECT_GT(*flooded, 0) << "the newest of 127.0.0.3's strangers stay";
}

TEST(ConnectPeer, FailuresSayWhy) {
  Device a("deviceA", "userA"), b("deviceB", "userB");
  EXPECT_EQ(a.connect_error("abc"), "Invalid node ID");
  auto stranger = p2p::SecretKey::generate().public_key().hex();
  EXPECT_EQ(a.connect_error(stranger).rfind("Could not connect: ", 0), 0u) << "no address for it";

  // A dial that never completes, and a peer that takes the hello and never answers.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, at("127.0.0.1", 0));
  block_on(
      peers::add_manual_peer(a.db.db(), stranger, {"127.0.0.1:" + std::to_string(silent.local_endpoint().port())}));
  EXPECT_EQ(a.connect_error(stranger, {std::chrono::milliseconds(300), std::chrono::seconds(30)}),
            "The device didn't answer (timed out)");
  sc_test::P2pTool mute({"--serve", "none"});
  block_on(peers::add_manual_peer(a.db.db(), mute.node_id(), {mute.address()}));
  EXPECT_EQ(a.connect_error(mute.node_id(), {std::chrono::seconds(10), std::chrono::milliseconds(400)}),
            "The device didn't answer (timed out)");

  // A locked vault dials nothing.
  a.knows(b);
  a.vault = new_vault();
  a.protocol->vault = a.vault;
  EXPECT_EQ(a.connect_error(b.endpoint->node_id().hex()), "the vault is locked");
}

TEST(ConnectPeer, RequestsBeforeTheIntroductionAreRefused) {
  Device a("deviceA", "userA"), b("deviceB", "userB");
  block_on([](Device& a, Device& b) -> Task<void> {
    p2p::NodeAddr where{b.endpoint->node_id(), b.endpoint->bound_sockets(), {}};
    auto conn = co_await a.endpoint->connect(where, kSyncAlpn);
    Request start = request::PairStart{"n"};
    auto answer = co_await send_request(conn, start);
    auto* error = std::get_if<response::Error>(&answer);
    EXPECT_TRUE(error && error->code == ErrorCode::HelloFirst && error->message == "Introduce this device first");
    auto end = co_await conn.closed();
    EXPECT_EQ(end.code, 1u);
    EXPECT_EQ(end.reason, "refused");
    // A certificate for another node is refused as well.
    auto again = co_await a.endpoint->connect(where, kSyncAlpn);
    DeviceCert cert = co_await own_device_cert(*a.protocol);
    cert.node_id = std::string(64, 'f');
    cert.signature = to_hex(a.me.sign(cert_signing_bytes(cert)));
    Request hello = request::Hello{cert};
    auto refused = co_await send_request(again, hello);
    EXPECT_EQ(response_error(refused).text(), "the device certificate is for another node");
  }(a, b));
}

TEST(ConnectPeer, AddressListsAndTheirResolution) {
  EXPECT_EQ(parse_address_list(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  for (const char* bad : {"not json", R"(["a",1])", R"({"a":"b"})", ""})
    EXPECT_TRUE(parse_address_list(bad).empty()) << bad;

  std::vector<std::string> texts{"HTTPS://Relay.Example.org", "ftp://relay.example.org", "https://relay.example.org",
                                 "10.0.0.5:47474", "localhost:47474", "word", "10.0.0.5:47474", "[::1]:47474", "http",
                                 "10.0.0.5:99999",
                                 // Never dialled, named or written out: nothing unicast.
                                 "224.0.0.251:5353", "[ff02::fb]:5353", "0.0.0.0:47474", "[::]:47474",
                                 "255.255.255.255:47474", "[::ffff:224.0.0.1]:47474", "10.0.0.6:0"};
  auto set = block_on(resolve_addresses(texts));
  EXPECT_EQ(set.relays, (std::vector<std::string>{"https://relay.example.org/"}));
  ASSERT_GE(set.direct.size(), 2u);
  EXPECT_EQ(set.direct[0], at("10.0.0.5", 47474));
  for (std::size_t i = 1; i < set.direct.size(); ++i) {
    EXPECT_TRUE(set.direct[i].address().is_loopback()) << set.direct[i];
    EXPECT_EQ(set.direct[i].port(), 47474);
  }
  EXPECT_EQ(std::count(set.direct.begin(), set.direct.end(), at("::1", 47474)), 1) << "one element per address";
}

}  // namespace
