// The after-change step: flush, then wake the sync loop only when operations were written.
#include "core/seams.hpp"
#include "oplog/oplog_fixture.hpp"
#include "state/after_change.hpp"
#include "state/net_state.hpp"

namespace sc_test {
namespace {

TEST(SignPendingChanges, WakesSyncOnlyWhenItWroteOperations) {
  OplogDb t("after-change");
  LogCapture logs;
  SyncState sync;
  auto step = [&] { return block_on(sign_pending_changes(t.db.db(), *t.vault, sync)); };

  // Locked: nothing written, nothing logged, no wake-up; the outbox waits.
  t.insert_connection(t.personal, "while locked");
  EXPECT_EQ(step(), 0u);
  EXPECT_FALSE(sync.wake.try_take());
  EXPECT_EQ(t.count("oplog_outbox"), 1);

  t.unlock();
  EXPECT_EQ(step(), 1u);
  EXPECT_TRUE(sync.wake.try_take());
  EXPECT_FALSE(sync.wake.try_take()) << "one wake-up per step";

  EXPECT_EQ(step(), 0u) << "nothing to sign";
  EXPECT_FALSE(sync.wake.try_take());

  // A failing flush is only logged; the rows stay for the next one.
  t.exec("CREATE TRIGGER inject_failure BEFORE INSERT ON operations_log BEGIN SELECT RAISE(ABORT, 'injected'); END");
  t.insert_connection(t.personal, "blocked");
  EXPECT_EQ(step(), 0u);
  EXPECT_FALSE(sync.wake.try_take());
  EXPECT_EQ(logs.texts(log::kLib), (std::vector<std::string>{"could not sign changes: database error: injected"}));
  EXPECT_EQ(t.count("oplog_outbox"), 1);
  t.exec("DROP TRIGGER inject_failure");
  EXPECT_EQ(step(), 1u);
  EXPECT_TRUE(sync.wake.try_take());
}

// Whatever the flush throws, the step only logs it: the command's write has committed already.
TEST(SignPendingChanges, AnyFailureOfTheFlushIsOnlyLogged) {
  OplogDb t("after-change-panic");
  t.unlock();
  SyncState sync;
  struct Case {
    std::function<void()> fail;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {[] { throw Panic("vault lock"); }, "could not sign changes: vault lock"},
      {[] { throw std::bad_alloc(); }, "could not sign changes: std::bad_alloc"},
      {[] { [[maybe_unused]] Json j = Json::parse("{"); }, ""},
      {[] { throw 7; }, "could not sign changes: unknown failure"},
  };
  seams::Hook hook(seams::flush_started, nullptr);
  for (const auto& c : cases) {
    LogCapture logs;
    hook.set(c.fail);
    t.insert_connection(t.personal, "kept");
    EXPECT_EQ(block_on(sign_pending_changes(t.db.db(), *t.vault, sync)), 0u);
    auto lines = logs.texts(log::kLib);
    ASSERT_EQ(lines.size(), 1u);
    if (c.logged.empty()) {
      EXPECT_TRUE(lines[0].starts_with("could not sign changes: [json.exception.parse_error")) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.logged);
    }
    EXPECT_FALSE(sync.wake.try_take());
  }
  // The rows waited in the outbox for a flush that works.
  hook.set(nullptr);
  EXPECT_EQ(block_on(sign_pending_changes(t.db.db(), *t.vault, sync)), cases.size());
}

}  // namespace
}  // namespace sc_test
