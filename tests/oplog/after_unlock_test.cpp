// The log as the program starts it: unlocking signs what the outbox holds, and a write's
// after-change step leaves operations that verify with this device's key.
#include <gtest/gtest.h>

#include "app/sign_pending.hpp"
#include "core/ulid.hpp"
#include "oplog/op.hpp"
#include "oplog/store.hpp"
#include "security/identity_fixture.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::testing {
namespace {

using oplog::Op;

struct AfterUnlock : IdentityFixture {
  std::vector<Op> ops() {
    std::vector<Op> out;
    for (auto& row : block_on(state->db->query(std::string(oplog::kSelectOp) + " ORDER BY rowid"))) {
      out.push_back(oplog::read_op(row));
    }
    return out;
  }
};

TEST_F(AfterUnlock, UnlockSignsAndWritesAreSigned) {
  ASSERT_EQ(start().state, IdentityStatus::State::Unlocked);
  auto identity = state->vault->vault_identity();
  auto after_unlock = ops();
  ASSERT_FALSE(after_unlock.empty()) << "the personal workspace's first key is signed at unlock";
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);
  for (const auto& op : after_unlock) {
    EXPECT_TRUE(oplog::verify_op(op, identity->signing_key.span())) << op.target_table;
    EXPECT_EQ(op.author_device_id, identity->device_id);
  }

  auto team = *scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1");
  block_on(state->db->execute(
      "INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES (?, ?, 'web', 'h', 1, 1)",
      new_ulid_string(), team));
  block_on(sign_pending_changes(*state));
  EXPECT_TRUE(state->net.sync->wake.try_take());
  auto all = ops();
  ASSERT_EQ(all.size(), after_unlock.size() + 1);
  EXPECT_EQ(all.back().target_table, "connections");
  EXPECT_TRUE(oplog::verify_op(all.back(), identity->signing_key.span()));
  EXPECT_GT(all.back().hlc, after_unlock.back().hlc);

  block_on(sign_pending_changes(*state));
  EXPECT_FALSE(state->net.sync->wake.try_take()) << "nothing written, no wake-up";
}

}  // namespace
}  // namespace spindlecrest::testing
