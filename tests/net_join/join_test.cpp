// join_team between devices on loopback: the link, the redemption on the inviting device and the
// pull of the team's records over the same connection.
#include <future>
#include <regex>

#include "core/seams.hpp"
#include "db/teams.hpp"
#include "join_fixture.hpp"
#include "membership/invite_link.hpp"
#include "net/sync/sync.hpp"
#include "settings/settings.hpp"
#include "support/held_seam.hpp"
#include "support/net_device.hpp"

using namespace spindlecrest;
using namespace sc_test;

namespace {

struct TeamOnA {
  std::string team_id;
  std::string token;
};

TeamOnA team_with_invite(Device& a, const std::string& role = "EDITOR") {
  TeamOnA t;
  t.team_id = a.team("Ops");
  a.ok("create_connection", {{"input", {{"name", "db1"}, {"host", "db1.internal"}, {"teamId", t.team_id}}}});
  t.token = a.ok("create_invite", {{"teamId", t.team_id}, {"role", role}, {"hours", 1}})["token"];
  return t;
}

std::string members_on(Device& a, const std::string& team_id) {
  std::string out;
  for (const auto& m : a.ok("list_team_members", {{"teamId", team_id}})) {
    out += m["userId"].get<std::string>() + " " + m["role"].get<std::string>() + "\n";
  }
  return out;
}

std::int64_t connections_in(Device& d, const std::string& team_id) {
  return d.host.count("SELECT count(*) FROM connections WHERE team_id = ? AND is_deleted = 0", team_id);
}

std::string with_exp(const std::string& token, const std::string& exp) {
  return std::regex_replace(token, std::regex("&exp=[0-9]+"), "&exp=" + exp);
}

}  // namespace

TEST(JoinTeam, TwoDevicesRaceForOneInviteAndOneWins) {
  Device a;
  Device b;
  Device c;
  auto t = team_with_invite(a);
  block_on(settings::set_app_setting(b.host.pool(), "teams.forgotten", Json::array({t.team_id, "zz"}).dump()));

  auto fb = dispatch(b.commands, "join_team", {{"token", t.token}});
  auto fc = dispatch(c.commands, "join_team", {{"token", t.token}});
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(fc.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto rb = fb.get();
  auto rc = fc.get();
  ASSERT_NE(rb.ok, rc.ok) << rb.text << " / " << rc.text;
  Device& winner = rb.ok ? b : c;
  Device& loser = rb.ok ? c : b;
  const auto& won = rb.ok ? rb : rc;
  EXPECT_EQ((rb.ok ? rc : rb).text, kUsed);

  auto team = Json::parse(won.text);
  EXPECT_EQ(team["teamId"], t.team_id);
  EXPECT_EQ(team["name"], "Ops");
  EXPECT_EQ(team["role"], "EDITOR");
  EXPECT_TRUE(block_on(db::holds_current_key(winner.host.pool(), t.team_id, winner.host.user())));
  EXPECT_EQ(connections_in(winner, t.team_id), 1);
  EXPECT_EQ(connections_in(loser, t.team_id), 0);
  EXPECT_EQ(members_on(a, t.team_id), a.host.user() + " ADMIN\n" + winner.host.user() + " EDITOR\n");
  if (&winner == &b) {
    EXPECT_EQ(block_on(settings::get_app_setting(b.host.pool(), "teams.forgotten")), R"(["zz"])");
  }
  // Both stay in the address book as manual peers.
  for (Device* d : {&b, &c}) {
    EXPECT_EQ(d->host.count("SELECT is_manual FROM peers WHERE node_id = ?", a.host.node_id()), 1);
  }

  // The winner again: the team, nothing written on the inviting device.
  const auto ops = a.host.count("SELECT count(*) FROM operations_log");
  const auto members = members_on(a, t.team_id);
  auto again = call(winner.commands, "join_team", {{"token", t.token}});
  EXPECT_TRUE(again.ok) << again.text;
  EXPECT_EQ(a.host.count("SELECT count(*) FROM operations_log"), ops);
  EXPECT_EQ(members_on(a, t.team_id), members);
}

// A link naming sixteen addresses: the joiner tries the first few and then keeps only the one the
// inviting device answered at, so a link cannot choose what the joiner dials from then on.
TEST(JoinTeam, TheJoinerKeepsOnlyWhereTheInviterAnswered) {
  Device a;
  Device b;
  auto t = team_with_invite(a);
  std::string peer = a.host.node_id() + "@127.0.0.1:9," + a.host.address();
  for (int i = 0; i < 14; ++i) peer += ",127.0.0." + std::to_string(20 + i) + ":9";
  auto token = std::regex_replace(t.token, std::regex("&peer=[^&]*"), "&peer=" + membership::percent_encode(peer));
  auto joined = call(b.commands, "join_team", {{"token", token}});
  ASSERT_TRUE(joined.ok) << joined.text;
  EXPECT_EQ(b.host.scalar<std::string>("SELECT addresses FROM peers WHERE node_id = ?", a.host.node_id()),
            "[\"" + a.host.address() + "\"]");
}

namespace {

// What the device answered to a joinTeam, in a word, or why there was no answer.
std::string join_answer(p2p::Connection& conn, const net::request::JoinTeam& join) {
  try {
    auto answer = block_on(net::send_request(conn, net::Request{join}));
    if (std::holds_alternative<net::response::Joined>(answer)) return "joined";
    if (auto* e = std::get_if<net::response::Error>(&answer)) return "refused: " + e->message;
    return "other";
  } catch (const AppError& e) {
    return "failed: " + e.text();
  }
}

}  // namespace

// A stranger opens connections, introduced, one after another, more than the device's 128
// slots: with the slots full each one takes the place of another. A device joining meanwhile
// keeps its connection through the redemption and the pull, from its valid invite on whatever
// the stranger's addresses; a stranger that showed a wrong invite earned nothing and makes way
// like any other.
TEST(JoinTeam, AStrangersStreamOfConnectionsDoesNotEndAJoin) {
  for (const auto& churner : sc_test::churners()) {
    SCOPED_TRACE(churner.name);
    Device a;
    Device j;
    auto t = team_with_invite(a);
    auto link = membership::parse_invite_link(t.token);
    sc_test::IntroducedNode guesser(*a.host.node().endpoint, "127.0.2.2", new_user(), 1);
    ASSERT_EQ(guesser.held.size(), 1u);
    const net::request::JoinTeam wrong{link.team_id, link.invite_id, kSecret};
    EXPECT_EQ(join_answer(guesser.held[0], wrong), "refused: " + kInvalid);
    j.host.knows(a.host);
    auto node = j.host.node();
    auto peer = block_on(net::connect_peer(*node.endpoint, *node.handler, a.host.node_id()));
    std::vector<std::unique_ptr<sc_test::IntroducedNode>> before_join;
    if (churner.from_the_hello) before_join = sc_test::churn(*a.host.node().endpoint, churner.ips, churner.each);
    const net::request::JoinTeam join{link.team_id, link.invite_id, link.secret};
    std::string joined;
    {
      sc_test::HeldSeam held(seams::redeem_before_writes);
      auto joining = std::async(std::launch::async, [&] { return join_answer(peer.connection, join); });
      EXPECT_TRUE(held.reached());
      auto during_join = sc_test::churn(*a.host.node().endpoint, churner.ips, churner.each);
      held.released = true;
      joined = joining.get();
    }
    EXPECT_EQ(joined, "joined");
    const auto guessed_again = join_answer(guesser.held[0], wrong);
    if (churner.from_the_hello) {
      EXPECT_EQ(guessed_again, "refused: " + kInvalid);
    } else {
      EXPECT_EQ(guessed_again.rfind("failed: ", 0), 0u) << guessed_again;
    }
    auto before_pull = sc_test::churn(*a.host.node().endpoint, churner.ips, churner.each);
    std::string pulled;
    try {
      pulled =
          std::to_string(block_on(net::sync_workspace(*node.handler, peer.connection, a.host.node_id(), t.team_id)));
    } catch (const AppError& e) {
      pulled = "failed: " + e.text();
    }
    EXPECT_NE(pulled.rfind("failed", 0), 0u) << pulled;
    EXPECT_EQ(connections_in(j, t.team_id), 1);
  }
}

// A stranger opens connections, introduced, one after another, more than the device's slots,
// while the joiner, welcomed, is about to show its invite: from addresses that hold no more of
// any network than it does, they close its connection first. The joiner dials again and joins,
// whatever the stranger's addresses.
TEST(JoinTeam, AJoinerClosedBeforeItsInviteDialsAgain) {
  for (const auto& churner : sc_test::churners()) {
    SCOPED_TRACE(churner.name);
    Device a;
    Device j;
    auto t = team_with_invite(a);
    sc_test::Answer joined;
    {
      sc_test::HeldSeam held(seams::exchange_introduced, true);
      auto joining = dispatch(j.commands, "join_team", {{"token", t.token}});
      EXPECT_TRUE(held.reached());
      auto before_invite = sc_test::churn(*a.host.node().endpoint, churner.ips, churner.each);
      held.released = true;
      joined = joining.get();
    }
    EXPECT_TRUE(joined.ok) << joined.text;
    EXPECT_EQ(connections_in(j, t.team_id), 1);
    EXPECT_EQ(members_on(a, t.team_id), a.host.user() + " ADMIN\n" + j.host.user() + " EDITOR\n");
  }
}

TEST(JoinTeam, RefusedLinks) {
  Device a;
  Device b;
  auto t = team_with_invite(a);
  auto revoked = a.ok("create_invite", {{"teamId", t.team_id}, {"role", "READER"}, {"hours", 1}});
  a.ok("revoke_invite", {{"id", revoked["invite"]["id"]}});

  const int events = b.host.data_events;
  EXPECT_EQ(b.refused("join_team", {{"token", with_exp(t.token, std::to_string(now_ms()))}}),
            "This invite expired. Ask for a new one.");
  EXPECT_EQ(b.refused("join_team", {{"token", "hello"}}),
            "That isn't a Spindlecrest invite. Paste the whole spindlecrest://invite link.");
  const std::string own = std::regex_replace(t.token, std::regex("&peer=.*$"), "&peer=" + b.host.node_id());
  EXPECT_EQ(b.refused("join_team", {{"token", own}}), "That invite was made on this device");
  EXPECT_EQ(b.host.count("SELECT count(*) FROM peers"), 0);
  EXPECT_EQ(b.host.data_events, events);

  EXPECT_EQ(b.refused("join_team", {{"token", revoked["token"]}}), "This invite was revoked. Ask for a new one.");
  EXPECT_GT(b.host.data_events, events);
  EXPECT_FALSE(b.host.scalar<std::string>("SELECT team_id FROM teams WHERE team_id = ?", t.team_id));

  block_on(net::stop_networking(b.host.state.net));
  EXPECT_EQ(b.refused("join_team", {{"token", t.token}}), "Turn on peer networking first, so you can reach the team");
  b.host.start();
  auto joined = call(b.commands, "join_team", {{"token", with_exp(t.token, "")}});
  EXPECT_TRUE(joined.ok) << joined.text;
}

TEST(JoinTeam, ALinkFromOnesOwnOtherDeviceIsRefusedAfterConnecting) {
  Device b;
  Device b2;
  b2.host.knows(b.host);
  auto code = b.ok("show_pairing_code", Json::object())["code"];
  b2.ok("pair_device", {{"nodeId", b.host.node_id()}, {"code", code}, {"keepData", false}, {"password", nullptr}});
  ASSERT_EQ(b2.host.user(), b.host.user());

  const std::string link =
      "spindlecrest://invite?v=1&team=01J0TEAM.0123456789abcdef0123456789abcdef&id=I&secret=" + kSecret +
      "&peer=" + b2.host.node_id() + "%40" + b2.host.address();
  EXPECT_EQ(b.refused("join_team", {{"token", link}}), "That invite is from one of your own devices");
  EXPECT_EQ(b.host.count("SELECT is_manual FROM peers WHERE node_id = ?", b2.host.node_id()), 1);
}

// A removed admin rejoining through a junior admin's invite: only an admin senior to them may add
// them back, so the inviting device refuses before writing anything, and the founder's invite
// still brings them back.
TEST(JoinTeam, ARemovedAdminIsAddedBackOnlyThroughAnInviteOfAMoreSeniorAdmin) {
  Device a;
  Device b;
  Device j;
  b.ok("update_profile", {{"displayName", "Bob"}});
  auto t = team_with_invite(a, "ADMIN");
  ASSERT_TRUE(call(b.commands, "join_team", {{"token", t.token}}).ok);
  auto second = a.ok("create_invite", {{"teamId", t.team_id}, {"role", "ADMIN"}, {"hours", 1}})["token"];
  ASSERT_TRUE(call(j.commands, "join_team", {{"token", second}}).ok);
  a.ok("remove_member", {{"teamId", t.team_id}, {"userId", b.host.user()}});
  j.ok("sync_now", Json::object());
  ASSERT_EQ(j.host.count("SELECT count(*) FROM team_members WHERE user_id = ? AND is_deleted = 1", b.host.user()), 1)
      << "j holds b's removal";

  auto juniors = j.ok("create_invite", {{"teamId", t.team_id}, {"role", "EDITOR"}, {"hours", 1}});
  const auto ops = j.host.count("SELECT count(*) FROM operations_log");
  EXPECT_EQ(b.refused("join_team", {{"token", juniors["token"]}}),
            "Only the founder or an admin who became an admin before Bob can add Bob back.");
  EXPECT_EQ(j.host.count("SELECT count(*) FROM operations_log"), ops);
  EXPECT_EQ(j.host.count("SELECT count(*) FROM team_invites WHERE used_by IS NOT NULL AND id = ?",
                         juniors["invite"]["id"].get<std::string>()),
            0)
      << "the invite stays unused";

  auto founders = a.ok("create_invite", {{"teamId", t.team_id}, {"role", "ADMIN"}, {"hours", 1}})["token"];
  auto back = call(b.commands, "join_team", {{"token", founders}});
  EXPECT_TRUE(back.ok) << back.text;
  EXPECT_EQ(
      a.host.scalar<std::string>("SELECT role FROM team_members WHERE user_id = ? AND is_deleted = 0", b.host.user()),
      "ADMIN");
}
