// What a served connection stands as once membership changes while it says nothing: a removed
// member's silent connections lose their trusted standing when the removal lands, whichever way
// it lands, and a member still live keeps its own.
#include <gtest/gtest.h>

#include <functional>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/time.hpp"
#include "net_sync/sync_node.hpp"
#include "state/app_state.hpp"
#include "support/dispatch.hpp"
#include "support/eventually.hpp"
#include "support/net_device.hpp"
#include "support/null_shell.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;
using namespace std::chrono_literals;
using sc_test::IntroducedNode;
using sc_test::Node;

namespace {

// The team commands of a node behind a real dispatcher, on its file and vault, with the sync
// state its server serves with (as the running program shares it).
struct Commands {
  sc_test::NullShell shell;
  AppState state;
  std::unique_ptr<Dispatcher> dispatcher;
  explicit Commands(Node& n) {
    state.db = n.db.pool;
    state.vault = n.vault;
    state.net.pool = n.db.pool;
    state.net.vault = n.vault;
    state.net.sync = n.protocol->sync;
    dispatcher = std::make_unique<Dispatcher>(state, shell);
    register_team_commands(*dispatcher);
  }
  void ok(const std::string& command, Json args) {
    auto answer = sc_test::call(*dispatcher, command, std::move(args));
    ASSERT_TRUE(answer.ok) << command << ": " << answer.text;
  }
};

// Slots that may all be trusted: a device full of trusted connections has nothing to close.
p2p::P2pLimits all_trusted(std::size_t slots) {
  p2p::P2pLimits limits;
  limits.connections = slots;
  limits.trusted_slots = slots;
  limits.trusted_per_holder = 4;
  limits.validate_from = 0;
  return limits;
}

bool settled(Node& n) {
  return sc_test::eventually([&] { return n.endpoint->connection_count() == 0; });
}

}  // namespace

// A device whose eight slots may all be trusted holds the user's other device C, a removed
// member R's silent connections (two on each of two nodes) and a live teammate T's three. However
// R's removal lands (made here through the command, pushed by C over its open connection, or
// pulled from C), R's connections stand as strangers from then on: the user's own third device
// gets in and syncs at once, and so do strangers, in R's place, never in T's.
TEST(ServedStanding, ARemovedMembersSilentConnectionsMakeWayWhereverTheRemovalCameFrom) {
  enum class Way { Here, Pushed, Pulled };
  for (const auto way : {Way::Here, Way::Pushed, Way::Pulled}) {
    const char* name = way == Way::Here ? "here" : way == Way::Pushed ? "pushed" : "pulled";
    SCOPED_TRACE(name);
    Node a(std::string("standing-a-") + name, Node::served, all_trusted(8));
    Node c(std::string("standing-c-") + name, a);
    const Identity r = generate_identity("userR", "deviceR"), t = generate_identity("userT", "deviceT");
    const auto team = a.found_team();
    a.insert_member(team, r, "R", "EDITOR", a.user());
    a.insert_member(team, t, "T", "EDITOR", a.user());
    a.flush();
    ASSERT_EQ(c.sync_error(a), "synced");
    ASSERT_EQ(c.role_of(team, r.user_id), "EDITOR");
    ASSERT_TRUE(settled(a));
    auto held = c.dial(a);
    IntroducedNode r1(*a.endpoint, "127.0.0.2", r, 2, "R"), r2(*a.endpoint, "127.0.0.3", r, 2, "R");
    IntroducedNode mate(*a.endpoint, "127.0.0.4", t, 3, "T");
    ASSERT_EQ(r1.held.size() + r2.held.size() + mate.held.size(), 7u);
    IntroducedNode early(*a.endpoint, "127.0.0.5", generate_identity("userS", "deviceS"), 1);
    ASSERT_TRUE(early.held.empty()) << "every slot is trusted";

    switch (way) {
      case Way::Here: {
        Commands here(a);
        here.ok("remove_member", {{"teamId", team}, {"userId", r.user_id}});
        break;
      }
      case Way::Pushed: {
        Commands there(c);
        there.ok("remove_member", {{"teamId", team}, {"userId", r.user_id}});
        EXPECT_GT(block_on(push_workspace(*c.protocol, held.connection, a.node(), team)), 0u);
        break;
      }
      case Way::Pulled: {
        Commands there(c);
        there.ok("remove_member", {{"teamId", team}, {"userId", r.user_id}});
        EXPECT_GT(a.sync_with(c).pulled, 0u);
        break;
      }
    }
    ASSERT_EQ(a.role_of(team, r.user_id), std::nullopt) << "the removal landed";

    Node own(std::string("standing-b-") + name, a);
    EXPECT_EQ(own.sync_error(a), "synced");
    std::vector<std::unique_ptr<IntroducedNode>> strangers;
    for (int i = 0; i < 4; ++i)
      strangers.push_back(std::make_unique<IntroducedNode>(*a.endpoint, "127.0.0." + std::to_string(6 + i),
                                                           generate_identity("userS", "deviceS"), 1));
    for (auto& s : strangers) EXPECT_EQ(s->held.size(), 1u) << "a stranger took a removed member's place";
    EXPECT_EQ(sc_test::answering(mate, team), std::vector<bool>(3, true)) << "the live teammate kept its standing";
  }
}

// Changes made here, each through its command, against a device whose four slots all hold R's
// silent connections: a stranger gets in once R is no longer a live member of a workspace this
// user shares, and not while R still is.
TEST(ServedStanding, OnlyAChangeThatEndsSharingTakesTheStandingAway) {
  struct Case {
    const char* name;
    // R is also a member of a second workspace here.
    bool two_workspaces;
    std::function<void(Commands&, const std::string& team, const Identity& r, const Identity& t)> change;
    bool stranger_gets_in;
  };
  const Case cases[] = {
      {"removed", false,
       [](Commands& c, const std::string& team, const Identity& r, const Identity&) {
         c.ok("remove_member", {{"teamId", team}, {"userId", r.user_id}});
       },
       true},
      {"this user left the workspace", false,
       [](Commands& c, const std::string& team, const Identity&, const Identity& t) {
         c.ok("set_member_role", {{"teamId", team}, {"userId", t.user_id}, {"role", "ADMIN"}});
         c.ok("leave_team", {{"teamId", team}});
       },
       true},
      {"removed from one of two shared workspaces", true,
       [](Commands& c, const std::string& team, const Identity& r, const Identity&) {
         c.ok("remove_member", {{"teamId", team}, {"userId", r.user_id}});
       },
       false},
      {"made a reader", false,
       [](Commands& c, const std::string& team, const Identity& r, const Identity&) {
         c.ok("set_member_role", {{"teamId", team}, {"userId", r.user_id}, {"role", "READER"}});
       },
       false},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Node a("standing-local-" + std::to_string(n++), Node::served, all_trusted(4));
    const Identity r = generate_identity("userR", "deviceR"), t = generate_identity("userT", "deviceT");
    const auto team = a.found_team();
    a.insert_member(team, r, "R", "EDITOR", a.user());
    a.insert_member(team, t, "T", "EDITOR", a.user());
    if (k.two_workspaces) a.insert_member(a.found_team("Other"), r, "R", "EDITOR", a.user());
    a.flush();
    IntroducedNode r1(*a.endpoint, "127.0.0.2", r, 2, "R"), r2(*a.endpoint, "127.0.0.3", r, 2, "R");
    ASSERT_EQ(r1.held.size() + r2.held.size(), 4u);
    Commands here(a);
    k.change(here, team, r, t);
    IntroducedNode stranger(*a.endpoint, "127.0.0.5", generate_identity("userS", "deviceS"), 1);
    EXPECT_EQ(stranger.held.size(), k.stranger_gets_in ? 1u : 0u);
  }
}

// The user's other device C removes R and pushes that over its open connection, then adds R
// back and pushes again: R's four silent connections, strangers after the first push, stand as
// trusted again after the second, and a device whose five slots they and C's connection hold
// has nothing to close for a stranger.
TEST(ServedStanding, AMemberAddedBackStandsAsTrustedAgain) {
  Node a("standing-back-a", Node::served, all_trusted(5));
  Node c("standing-back-c", a);
  const Identity r = generate_identity("userR", "deviceR");
  const auto team = a.found_team();
  a.insert_member(team, r, "R", "EDITOR", a.user());
  a.flush();
  ASSERT_EQ(c.sync_error(a), "synced");
  ASSERT_TRUE(settled(a));
  auto held = c.dial(a);
  IntroducedNode r1(*a.endpoint, "127.0.0.2", r, 2, "R"), r2(*a.endpoint, "127.0.0.3", r, 2, "R");
  ASSERT_EQ(r1.held.size() + r2.held.size(), 4u);
  Commands there(c);
  there.ok("remove_member", {{"teamId", team}, {"userId", r.user_id}});
  EXPECT_GT(block_on(push_workspace(*c.protocol, held.connection, a.node(), team)), 0u);
  ASSERT_EQ(a.role_of(team, r.user_id), std::nullopt);
  // Added back as an invite's redemption writes it.
  c.exec(
      "UPDATE team_members SET is_deleted = 0, seen_through = NULL, heads = NULL, updated_at = ?"
      " WHERE team_id = ? AND user_id = ?",
      now_ms(), team, r.user_id);
  c.flush();
  EXPECT_GT(block_on(push_workspace(*c.protocol, held.connection, a.node(), team)), 0u);
  ASSERT_EQ(a.role_of(team, r.user_id), "EDITOR") << "added back";
  IntroducedNode stranger(*a.endpoint, "127.0.0.5", generate_identity("userS", "deviceS"), 1);
  EXPECT_TRUE(stranger.held.empty());
}
