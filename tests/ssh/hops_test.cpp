/*
 * Tests how a connection's chain of jump hosts is resolved from database records. Each test stores
 * connections and links, then compares the resolved ids, joined with ">", or the error text.
 * Records are changed between checks, so later expectations in a test build on earlier edits.
 */
#include "ssh/hops.hpp"
#include "ssh/ssh_fixture.hpp"

using namespace spindlecrest;

namespace {

struct Hops : sc_test::SshRecords {
  // A chain c0 -> c1 -> ... -> c{n-1}.
  void chain(int n) {
    for (int i = 0; i < n; ++i) add_connection({.id = "c" + std::to_string(i)});
    for (int i = 0; i + 1 < n; ++i) set_jump_host("c" + std::to_string(i), "c" + std::to_string(i + 1));
  }
  // Turns success and AppError into one string, so both outcomes can be compared the same way.
  std::string resolved(const std::string& id) {
    try {
      std::string out;
      for (const auto& c : block_on(resolve_hops(*state.db, id))) out += (out.empty() ? "" : ">") + c.id;
      return out;
    } catch (const AppError& e) {
      return e.display();
    }
  }
};

}  // namespace

TEST_F(Hops, ChainsLoopsAndLimits) {
  chain(9);
  EXPECT_EQ(resolved("c8"), "c8");
  EXPECT_EQ(resolved("c1"), "c1>c2>c3>c4>c5>c6>c7>c8");  // the target and 7 jump hosts
  EXPECT_EQ(resolved("c0"), "Too many jump hosts (the limit is 7)");
  EXPECT_EQ(resolved("nope"), "connection not found");

  // The walk visits c0 to c7, eight connections, then meets c0 again, so the loop check has to
  // come before the limit check.
  set_jump_host("c7", "c0");  // a loop at the ninth position is reported as a loop
  EXPECT_EQ(resolved("c0"), "Jump hosts form a loop");
  add_connection({.id = "self"});
  set_jump_host("self", "self");
  EXPECT_EQ(resolved("self"), "Jump hosts form a loop");
  add_connection({.id = "a"});
  add_connection({.id = "b"});
  set_jump_host("a", "b");
  set_jump_host("b", "a");
  EXPECT_EQ(resolved("a"), "Jump hosts form a loop");
}

TEST_F(Hops, DeletedJumpHostEndsTheChainAndOtherWorkspacesAreRefused) {
  chain(3);
  exec("UPDATE connections SET is_deleted = 1 WHERE id = 'c1'");
  EXPECT_EQ(resolved("c0"), "c0");
  // A deleted jump host merely cuts the chain short, but a deleted target is an error.
  exec("UPDATE connections SET is_deleted = 1 WHERE id = 'c0'");
  EXPECT_EQ(resolved("c0"), "connection not found");

  auto team = add_team("Team", "EDITOR");
  add_connection({.id = "t", .team_id = team});
  add_connection({.id = "t-jump", .team_id = team});
  set_jump_host("t", "t-jump");
  // c2 is not deleted, so the refusal comes from its workspace, and one bad link further along
  // fails the whole chain.
  set_jump_host("t-jump", "c2");
  EXPECT_EQ(resolved("t"), "Jump host not found in this workspace");
}
