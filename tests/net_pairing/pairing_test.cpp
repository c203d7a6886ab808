// Two and three devices in one process pairing over loopback: the identity, node ids, peer rows,
// the records each side ends up with, and the refusals that change nothing.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <future>
#include <set>
#include <thread>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/ulid.hpp"
#include "credentials/credential_store.hpp"
#include "db/db_fixture.hpp"
#include "net/node/status.hpp"
#include "net/pairing/code.hpp"
#include "net/pairing/grant.hpp"
#include "net/pairing/pair_device.hpp"
#include "net/pairing/responder.hpp"
#include "net/server/serve.hpp"
#include "net/sync/sync.hpp"
#include "net_pairing/host_records.hpp"
#include "oplog/flush.hpp"
#include "records/connections.hpp"
#include "relay/relay_server.hpp"
#include "security/identity_key_file.hpp"
#include "support/eventually.hpp"
#include "support/held_seam.hpp"
#include "support/hostile.hpp"
#include "support/net_device.hpp"
#include "support/pairing_host.hpp"

using namespace spindlecrest;
using namespace sc_test;

namespace {

std::string show(Host& h) { return block_on(net::show_pairing_code(h.state.net))["code"].get<std::string>(); }

int tries_left(Host& h) {
  auto slot = h.state.net.pairing.lock();
  return slot->offer ? slot->offer->tries_left : -1;
}

PairResult pair(Host& b, Host& a, const std::string& code, bool keep = true,
                std::optional<std::string> password = std::nullopt) {
  std::optional<SecretString> secret;
  if (password) secret = SecretString(*password);
  return block_on(net::pair_device(b.state, a.node_id(), code, keep, std::move(secret)));
}

std::string pair_error(Host& b, Host& a, const std::string& code, std::optional<std::string> password = std::nullopt) {
  try {
    pair(b, a, code, true, std::move(password));
  } catch (const AppError& e) {
    return e.display();
  }
  return "paired";
}

std::int64_t live_connections(Host& h) { return h.count("SELECT COUNT(*) FROM connections WHERE is_deleted = 0"); }

}  // namespace

class PairDevices : public ::testing::TestWithParam<KeyStorage> {};

TEST_P(PairDevices, NewDeviceTakesTheIdentityKeepsItsDataAndSyncs) {
  const bool with_password = GetParam() == KeyStorage::Password;
  Host a;
  Host b(GetParam());
  add_connection(a, "a1");
  add_connection(a, "a2");
  const auto credential = add_credential(b, "s3cret");
  add_connection(b, "b1", credential);
  const auto old_b_user = b.user();
  const auto old_b_node = b.node_id();
  const auto b_device = b.device();
  b.knows(a);
  a.knows(b);  // by hand: the row moves with its address
  const auto b_address = b.address();

  auto result = pair(b, a, show(a), true, with_password ? std::optional<std::string>(kMasterPassword) : std::nullopt);
  EXPECT_EQ(pair_result_json(result).dump(), R"({"displayName":"Me","connections":1,"credentials":1,"secretsLost":0})");

  EXPECT_EQ(b.user(), a.user());
  EXPECT_EQ(b.device(), b_device);
  EXPECT_TRUE(security_status(b.state).is_unlocked());
  EXPECT_EQ(b.state.status.lock()->state, IdentityStatus::State::Unlocked);
  EXPECT_EQ(b.state.net.status.lock()->phase, NetPhase::Online);
  const auto new_b_node = b.node_id();
  EXPECT_NE(new_b_node, old_b_node);
  auto moved = block_on(net::peers::peer_by_node_id(a.pool(), new_b_node));
  ASSERT_TRUE(moved) << "the responder moved its row to the node id it computed";
  EXPECT_TRUE(moved->is_manual);
  EXPECT_EQ(moved->addresses, "[\"" + b_address + "\"]");
  EXPECT_FALSE(block_on(net::peers::peer_by_node_id(a.pool(), old_b_node)));
  auto last = a.state.net.pairing.lock()->last_paired;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->device_id, b_device);
  EXPECT_FALSE(a.state.net.pairing.lock()->offer) << "the code is used up";
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM users WHERE user_id = ?", old_b_user), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM teams"), 1);
  EXPECT_EQ(b.personal(), a.personal());
  if (with_password) {
    EXPECT_FALSE(std::filesystem::exists(b.dir.path / ("identity.key." + a.user())));
    auto secret = read_identity_key_file(b.dir.path, SecretString(kMasterPassword));
    EXPECT_EQ(secret, a.state.vault->vault_identity()->secret());
  } else {
    EXPECT_FALSE(b.keychain->value(keychain_entry(old_b_user)));
    EXPECT_TRUE(b.keychain->value(keychain_entry(a.user())));
  }

  sync(b, a);
  EXPECT_EQ(live_connections(b), 3);
  EXPECT_EQ(live_connections(a), 3) << "the push brought the new device's own connection";
  auto revealed = block_on(load_credential_secret(b.pool(), *b.state.vault, credential));
  EXPECT_EQ(revealed.password ? revealed.password->str() : "", "s3cret");
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM operations_log WHERE author_user_id <> ?", a.user()), 0);
  add_connection(b, "after");
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM operations_log WHERE author_user_id <> ?", a.user()), 0);

  show(a);
  EXPECT_EQ(pair_error(b, a, "0000-0000-0000"), "That device is already one of yours");
}

INSTANTIATE_TEST_SUITE_P(Storage, PairDevices, ::testing::Values(KeyStorage::Keychain, KeyStorage::Password),
                         [](const auto& info) { return std::string(key_storage_text(info.param)); });

TEST(PairRefusals, WrongMalformedCancelledExpiredAndUsedUpCodesChangeNothing) {
  Host a;
  Host b;
  b.knows(a);
  const auto b_user = b.user();
  const auto b_node = b.node_id();
  const std::string not_showing = "The other device is no longer showing a code. Show a new one there and try again.";

  auto code = show(a);
  std::string wrong = code.substr(0, 13) + (code[13] == '0' ? "1" : "0");
  EXPECT_EQ(pair_error(b, a, wrong),
            "That code doesn't match the one on Me. Check the code, and that you picked the device showing it.");
  EXPECT_EQ(tries_left(a), 5) << "caught by the initiator, which sends no proof: no try used";
  EXPECT_EQ(pair_error(b, a, "7K4M-Q2XD-9WP"), "A pairing code has 12 letters and digits, like 7K4M-Q2XD-9WPA");
  EXPECT_EQ(tries_left(a), 5);
  net::cancel_pairing(a.state.net);
  EXPECT_EQ(pair_error(b, a, code), not_showing);

  code = show(a);
  a.state.net.clock->advance(net::kCodeLifetime);
  EXPECT_EQ(pair_error(b, a, code), not_showing);

  code = show(a);
  for (int i = 0; i < 5; ++i) pair_error(b, a, wrong);
  EXPECT_EQ(tries_left(a), 5) << "only a wrong proof uses a try";
  net::cancel_pairing(a.state.net);

  EXPECT_EQ(b.user(), b_user);
  EXPECT_EQ(b.node_id(), b_node);
  EXPECT_TRUE(security_status(b.state).is_unlocked());
}

// A device that holds a team workspace is refused before the device showing the code is
// contacted: a wrong code, a right one, and one for a device that isn't there leave the code and
// its tries as they were, and this device's networking untouched.
TEST(PairRefusals, ADeviceInATeamIsRefusedBeforeContactingTheOther) {
  Host a;
  Host b;
  b.knows(a);
  block_on(b.pool().execute(
      "INSERT INTO teams (team_id, name, key_version, created_by, created_at, updated_at, is_personal, is_deleted)"
      " VALUES ('shared', 'T', 1, 'x', 1, 1, 0, 0)"));
  const std::string refused = "This device belongs to a team workspace, so it can't be paired";
  const auto b_node = b.node_id();
  const auto code = show(a);
  const std::string wrong = code.substr(0, 13) + (code[13] == '0' ? "1" : "0");
  for (const auto& typed : {wrong, code}) {
    EXPECT_EQ(pair_error(b, a, typed), refused) << typed;
    EXPECT_EQ(tries_left(a), 5) << "the other device was never asked";
  }
  try {
    block_on(net::pair_device(b.state, std::string(64, 'a'), code, true, std::nullopt));
    ADD_FAILURE() << "paired with a device that isn't there";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), refused) << "no connection is tried";
  }
  EXPECT_EQ(b.node_id(), b_node);
  EXPECT_EQ(b.state.net.status.lock()->phase, NetPhase::Online);
}

namespace {

// What a hostile device showing a code does wrong.
enum class Hostile {
  ForeignIdentity,     // its grant names another signing key
  ForeignOperation,    // its grant carries an operation of another workspace
  GrantForStart,       // it answers pairStart with a grant
  ChallengeForFinish,  // it answers pairFinish with a challenge
};

// Answers like a device showing a code, wrong in the one way asked; how the initiator ended the
// connection is kept.
Task<void> serve_hostile(p2p::Connection conn, std::shared_ptr<net::SyncProtocol> protocol, Hostile how,
                         std::shared_ptr<std::optional<p2p::ConnectionEnd>> ended) {
  std::optional<net::PairingSession> session;
  std::optional<net::Response> challenge;
  for (int i = 0; i < 3; ++i) {
    p2p::BiStream stream;
    try {
      stream = co_await conn.accept_bi();
    } catch (const AppError&) {
      break;
    }
    auto request = co_await net::read_message<net::Request>(stream.second);
    net::Response answer = net::error_response(net::ErrorCode::BadRequest, "unexpected");
    if (std::holds_alternative<net::request::Hello>(request)) {
      auto cert = co_await net::own_device_cert(*protocol);
      answer = net::response::Welcome{std::move(cert), "1.1.0", {}};
    } else if (auto* start = std::get_if<net::request::PairStart>(&request)) {
      answer = co_await net::pair_start_step(conn, *protocol, *start, session);
      challenge = answer;
      if (how == Hostile::GrantForStart) answer = net::response::PairGrant{"00"};
    } else if (session && how == Hostile::ChallengeForFinish) {
      answer = *challenge;
    } else if (session) {
      auto text = co_await net::build_grant(*protocol->pool, *protocol->vault);
      std::string forged = text.str();
      const auto& identity = *protocol->vault->vault_identity();
      if (how == Hostile::ForeignIdentity) {
        const auto key = to_hex(identity.signing_key.span());
        forged.replace(forged.find(key), key.size(), std::string(64, '1'));
      } else {
        const auto other = hostile::forge(identity, "01J0OTHER.0123456789abcdef0123456789abcdef", "connections", "X",
                                          hostile::connection_row("x", "x"), hostile::stamp(identity, 1000));
        const std::string ops = "\"teamOps\":[";
        forged.insert(forged.find(ops) + ops.size(), Json(oplog::op_to_wire(other)).dump() + ",");
      }
      answer = net::response::PairGrant{net::seal_grant(session->keys, SecretString(std::move(forged)))};
    }
    co_await net::write_message(stream.first, answer);
  }
  // Like the real server, the connection stays until the initiator ends it: closing now could
  // drop the grant before it was sent.
  *ended = co_await conn.closed();
}

}  // namespace

// Each wrong answer of a device showing a code is refused with its text, the connection is ended
// with 0 "done" and nothing is applied.
TEST(PairRefusals, AHostileDeviceShowingACodeGetsNothingApplied) {
  struct Case {
    Hostile how;
    std::string error;
  } cases[] = {
      {Hostile::ForeignIdentity, "crypto error: The other device sent an identity that isn't its own"},
      {Hostile::ForeignOperation, "The pairing grant holds operations of another workspace"},
      {Hostile::GrantForStart, "The device sent an unexpected answer"},
      {Hostile::ChallengeForFinish, "The device sent an unexpected answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Host m;
    Host b;
    add_connection(b, "mine");
    p2p::EndpointConfig cfg;
    cfg.alpns = {net::kSyncAlpn};
    cfg.bind_addrs = {{boost::asio::ip::make_address("127.0.0.1"), 0}};
    auto endpoint = p2p::Endpoint::bind(std::move(cfg));
    auto protocol = std::make_shared<net::SyncProtocol>(net::SyncProtocol{endpoint->node_id().hex(), m.state.db,
                                                                          m.state.vault, [](bool) {}, m.state.net.sync,
                                                                          &m.state.net.pairing, m.state.net.clock});
    auto ended = std::make_shared<std::optional<p2p::ConnectionEnd>>();
    auto router = p2p::Router::spawn(endpoint, net::kSyncAlpn, [protocol, how = c.how, ended](p2p::Connection conn) {
      return serve_hostile(std::move(conn), protocol, how, ended);
    });
    block_on(net::peers::add_manual_peer(b.pool(), endpoint->node_id().hex(),
                                         {"127.0.0.1:" + std::to_string(endpoint->bound_sockets().front().port())}));
    const auto b_user = b.user();
    std::string error;
    try {
      block_on(net::pair_device(b.state, endpoint->node_id().hex(), show(m), true, std::nullopt));
    } catch (const AppError& e) {
      error = e.display();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(b.user(), b_user);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM users WHERE user_id = ?", m.user()), 0);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM operations_log WHERE team_id LIKE '01J0OTHER%'"), 0);
    EXPECT_EQ(live_connections(b), 1);
    EXPECT_EQ(b.state.net.status.lock()->phase, NetPhase::Online);
    EXPECT_TRUE(eventually([&] { return ended->has_value(); }, std::chrono::seconds(20), std::chrono::milliseconds(5)));
    if (ended->has_value()) {
      EXPECT_EQ((*ended)->code, 0u);
      EXPECT_EQ((*ended)->reason, "done");
    }
    block_on(router->shutdown());
  }
}

TEST(PairDevicesInTurn, ThreeDevicesConvergeAndTheLogsHoldNoSecret) {
  LogCapture logs;
  Host a;
  Host b;
  Host c;
  add_connection(a, "a");
  add_connection(b, "b");
  add_connection(c, "c");
  b.knows(a);
  const auto code_ab = show(a);
  pair(b, a, code_ab);
  c.knows(b);
  const auto code_bc = show(b);
  pair(c, b, code_bc);
  EXPECT_EQ(c.user(), a.user());

  sync(b, a);
  sync(c, b);
  sync(c, a);
  for (Host* h : {&a, &b, &c}) {
    EXPECT_EQ(live_connections(*h), 3);
    std::set<std::string> same;
    for (const auto& row : block_on(net::peers::list_peer_rows(h->pool()))) {
      if (row.user_id == a.user()) same.insert(row.node_id);
    }
    std::set<std::string> others;
    for (Host* o : {&a, &b, &c}) {
      if (o != h) others.insert(o->node_id());
    }
    EXPECT_EQ(same, others);
  }

  const auto secret = to_hex(a.state.vault->vault_identity()->secret().span());
  for (const auto& line : logs.lines()) {
    for (const auto& code : {code_ab, code_bc}) {
      EXPECT_EQ(line.text.find(code), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(net::normalize_pairing_code(code)->str()), std::string::npos) << line.text;
    }
    EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
  }
  EXPECT_FALSE(logs.lines().empty());
}

relay_server::RelayServerOptions loopback_relay() {
  relay_server::RelayServerOptions options;
  options.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
  return options;
}

// Two devices on a relay of the loopback, `a` once its session with the relay is up.
struct RelayedPair {
  relay_server::RelayServer relay{loopback_relay()};
  Host a{KeyStorage::Keychain, relay.url()};
  Host b{KeyStorage::Keychain, relay.url()};

  RelayedPair() {
    for (int i = 0; i < 500 && !a.node().endpoint->relay_connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST(PairDevicesInTurn, ThroughARelayWithNoDirectAddress) {
  RelayedPair devices;
  auto& relay = devices.relay;
  Host& a = devices.a;
  Host& b = devices.b;
  add_connection(a, "a1");
  block_on(net::peers::add_manual_peer(b.pool(), a.node_id(), {relay.url()}));
  pair(b, a, show(a));
  EXPECT_EQ(b.user(), a.user());
  block_on(net::peers::add_manual_peer(b.pool(), a.node_id(), {relay.url()}));
  auto node = b.node();
  block_on(net::sync_peer(*node.endpoint, *node.handler, a.node_id()));
  EXPECT_EQ(live_connections(b), 1);
  EXPECT_GT(relay.stats().forwarded, 0u);
  relay.stop();
}

// Through the relay the user's new device pairs with the right code after a stranger on the same
// relay, with a node key of its own, started and sent a wrong proof: the stranger's guess shuts
// the code for it alone.
TEST(PairDevicesInTurn, ThroughARelayAfterARelayedStrangersWrongProof) {
  RelayedPair devices;
  auto& relay = devices.relay;
  Host& a = devices.a;
  Host& b = devices.b;
  const auto code = show(a);
  {
    IntroducedNode stranger(*a.node().endpoint, "127.0.0.1", generate_identity(new_ulid_string(), new_ulid_string()), 1,
                            "Stranger", relay.url());
    ASSERT_EQ(stranger.held.size(), 1u);
    auto ask = [&](const net::Request& r) {
      auto answer = block_on(net::send_request(stranger.held[0], r));
      if (std::holds_alternative<net::response::PairChallenge>(answer)) return std::string("challenge");
      auto* e = std::get_if<net::response::Error>(&answer);
      return e ? e->message : std::string("other");
    };
    EXPECT_EQ(ask(net::request::PairStart{net::new_nonce().hex}), "challenge");
    EXPECT_EQ(ask(net::request::PairFinish{net::pairing_proof(net::PairingKeys{}, net::kInitiator)}),
              "Wrong pairing code");
  }
  EXPECT_EQ(tries_left(a), 4);
  block_on(net::peers::add_manual_peer(b.pool(), a.node_id(), {relay.url()}));
  EXPECT_EQ(pair_error(b, a, code), "paired");
  EXPECT_EQ(b.user(), a.user());
  relay.stop();
}

// A stranger opens connections, introduced, one after another, more than the device's slots,
// while the new device, welcomed, is about to start: from addresses that hold no more of any
// network than it does, they close its connection before its start. The new device dials again
// and pairs with the right code, whatever the stranger's addresses.
TEST(PairDevicesInTurn, ANewDeviceClosedBeforeItsStartDialsAgain) {
  for (const auto& churner : sc_test::churners()) {
    SCOPED_TRACE(churner.name);
    Host a;
    Host b;
    b.knows(a);
    const auto code = show(a);
    std::string paired;
    {
      sc_test::HeldSeam held(seams::exchange_introduced, true);
      auto pairing = std::async(std::launch::async, [&] { return pair_error(b, a, code); });
      EXPECT_TRUE(held.reached());
      auto before_start = sc_test::churn(*a.node().endpoint, churner.ips, churner.each);
      held.released = true;
      paired = pairing.get();
    }
    EXPECT_EQ(paired, "paired");
    EXPECT_EQ(b.user(), a.user());
  }
}
