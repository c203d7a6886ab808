// The log as the program starts it: unlocking signs what the outbox holds, and a write's
// after-change step leaves operations that verify with this device's key.
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/ulid.hpp"
#include "oplog/op.hpp"
#include "oplog/store.hpp"
#include "security/identity_fixture.hpp"
#include "state/after_change.hpp"
#include "support/dispatch.hpp"
#include "support/null_shell.hpp"
#include "vault/vault.hpp"

using namespace spindlecrest;
using sc_test::IdentityFixture;

namespace {

using oplog::Op;
using namespace std::chrono_literals;

// Runs the real unlock and write paths over the identity fixture and reads back the operations
// they leave in the log. Pending changes wait in oplog_outbox until they are signed; signing
// empties it, appends to the log and wakes the sync side. The tests compare the log before and
// after a write, verify each new operation with the vault's signing key and take the wake-up to
// see whether one was raised.
struct AfterUnlock : IdentityFixture {
  std::vector<Op> ops() {
    std::vector<Op> out;
    // Row order is insertion order here, so back() is the operation written last.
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

  // The unlock has already made the personal workspace, so exactly this team id can be used for a
  // direct insert.
  auto team = *scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1");
  // Written straight to the table, past the dispatcher, so the signing step has to be called by
  // hand afterwards.
  block_on(state->db->execute(
      "INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES (?, ?, 'web', 'h', 1, 1)",
      new_ulid_string(), team));
  block_on(sign_pending_changes(*state));
  // try_take also clears the wake-up, so the check after the second call sees just what that call
  // raised.
  EXPECT_TRUE(state->net.sync->wake.try_take());
  auto all = ops();
  ASSERT_EQ(all.size(), after_unlock.size() + 1);
  EXPECT_EQ(all.back().target_table, "connections");
  EXPECT_TRUE(oplog::verify_op(all.back(), identity->signing_key.span()));
  // Stamps compare as text, and the new operation must sort after what the unlock signed.
  EXPECT_GT(all.back().hlc, after_unlock.back().hlc);

  block_on(sign_pending_changes(*state));
  EXPECT_FALSE(state->net.sync->wake.try_take()) << "nothing written, no wake-up";
}

TEST_F(AfterUnlock, AWriteCommandThroughTheDispatcherLeavesSignedOperations) {
  ASSERT_EQ(start().state, IdentityStatus::State::Unlocked);
  sc_test::NullShell shell;
  Dispatcher dispatcher(*state, shell);
  register_commands(dispatcher);
  const auto before = ops().size();
  // Drops any wake-up left from the unlock; otherwise the check at the end could pass without the
  // command having raised one.
  state->net.sync->wake.try_take();

  auto [ok, text] = sc_test::call(dispatcher, "create_credential",
                                  {{"input", {{"name", "db"}, {"credType", "PASSWORD"}, {"password", "pw"}}}});
  ASSERT_TRUE(ok) << text;
  const std::string id = Json::parse(text)["id"];

  auto all = ops();
  ASSERT_EQ(all.size(), before + 1);
  const Op& op = all.back();
  EXPECT_EQ(op.target_table, "credentials");
  EXPECT_EQ(op.record_id, id);
  EXPECT_EQ(op.action, "INSERT");
  EXPECT_TRUE(oplog::verify_op(op, state->vault->vault_identity()->signing_key.span()));
  EXPECT_TRUE(state->net.sync->wake.try_take());
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);
}

}  // namespace
