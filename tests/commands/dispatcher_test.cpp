/*
 * Registers small commands on a Dispatcher, sends each call as an Invocation carrying a
 * PromiseResponder, and reads the Answer from the future tied to that promise. A command must be
 * registered before it is called, and the state and shell must outlive the dispatcher built on
 * them. A successful answer holds the result's JSON text, so a string comes back with its quotes,
 * while a failed one holds the bare error message. The last test turns to sc_test::call, the
 * shared helper that waits under a time limit.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"
#include "oplog/oplog_fixture.hpp"
#include "state/app_state.hpp"
#include "support/dispatch.hpp"
#include "support/eventually.hpp"
#include "support/null_shell.hpp"

using namespace spindlecrest;
using namespace std::chrono_literals;

namespace {

using sc_test::Answer;
using sc_test::NullShell;
using sc_test::PromiseResponder;

struct Fixture : ::testing::Test {
  AppState state;
  NullShell shell;
  Dispatcher d{state, shell};
  // Goes up only after both arguments are read, so 0 after a refused call shows that reading them
  // failed first. Atomic because a task's body need not run on the test's thread.
  std::atomic<int> body_runs{0};

  void SetUp() override {
    d.add_task("create_connection", [this](CommandContext& c) -> Task<Json> {
      auto input = c.args.required<Json>("input");
      auto count = c.args.optional<int>("count");
      ++body_runs;
      co_return Json{{"input", input}, {"count", count ? Json(*count) : Json(nullptr)}};
    });
    d.add_task("nothing", [](CommandContext&) -> Task<Json> { co_return nullptr; });
    d.add_task("fails", [](CommandContext&) -> Task<Json> {
      // The co_return after the throw is never reached, but it makes the lambda a coroutine: the
      // error then surfaces when the task is awaited, not while the lambda is being called.
      throw AppError::not_found("workspace");
      co_return nullptr;
    });
    d.add_task("slow", [](CommandContext&) -> Task<Json> {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return "slow";
    });
    d.add_main("key_status", [](CommandContext&) -> Json { return Json{{"state", "locked"}}; });
  }

  std::future<Answer> call(std::string name, Json args) {
    auto r = std::make_shared<PromiseResponder>();
    auto f = r->promise.get_future();
    d.dispatch(Invocation{std::move(name), std::move(args), r});
    return f;
  }
  Answer wait(std::future<Answer> f) {
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  }
};

}  // namespace

TEST_F(Fixture, NamesMatchExactly) {
  // The name is echoed unchanged, so the empty one gives "Command  not found" with two spaces.
  for (const char* name : {"Key_status", "key_status ", "KEY_STATUS", ""}) {
    auto a = wait(call(name, Json::object()));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Command " + std::string(name) + " not found");
  }
  EXPECT_EQ(wait(call("key_status", Json::object())).text, R"({"state":"locked"})");
}

TEST_F(Fixture, ArgumentRules) {
  auto missing = wait(call("create_connection", Json::object()));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "command create_connection missing required key input");
  EXPECT_EQ(body_runs, 0);

  auto wrong = wait(call("create_connection", Json{{"input", 1}, {"count", "x"}}));
  EXPECT_FALSE(wrong.ok);
  // rfind from position 0 tests for a prefix. The reason after the colon is left out of the
  // comparison and only printed on failure.
  EXPECT_EQ(wrong.text.rfind("invalid args `count` for command `create_connection`: ", 0), 0u) << wrong.text;
  EXPECT_EQ(body_runs, 0);

  // An unknown key is ignored, and an explicit null counts as an absent optional. The answer lists
  // input before count, the order in which the body wrote them, not alphabetical order.
  auto extra = wait(call("create_connection", Json{{"input", 1}, {"unknown", true}, {"count", nullptr}}));
  EXPECT_TRUE(extra.ok);
  EXPECT_EQ(extra.text, R"({"input":1,"count":null})");
}

TEST_F(Fixture, ResultsAndErrors) {
  EXPECT_EQ(wait(call("nothing", Json::object())).text, "null");
  auto failed = wait(call("fails", Json::object()));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "workspace not found");
}

TEST_F(Fixture, MainThreadCommandIsNotHeldUpByASlowTask) {
  // Sent first, so that its 300 ms timer is still pending when key_status has been answered.
  auto slow = call("slow", Json::object());
  auto quick = call("key_status", Json::object());
  // The main-thread command is answered before dispatch returns.
  EXPECT_EQ(quick.wait_for(0s), std::future_status::ready);
  EXPECT_NE(slow.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(wait(std::move(slow)).text, "\"slow\"");
}

// A write command's body runs inside the after-change step: what it wrote is signed, and the sync
// loop woken, before the call is answered, whether the body succeeded or failed.
TEST(AddWrite, SignsWhatTheBodyWroteAfterSuccessAndAfterFailure) {
  sc_test::OplogDb t("add-write");
  t.unlock();
  AppState state;
  state.db = t.db.pool;
  state.vault = t.vault;
  NullShell shell;
  Dispatcher d{state, shell};
  d.add_write("write", [&t](CommandContext& c) -> Task<Json> {
    auto name = c.args.required<std::string>("name");
    co_await c.state.db->execute(
        "INSERT INTO connections (id, team_id, name, host, port, created_at, updated_at)"
        " VALUES (?, ?, ?, 'example.org', 22, 100, 100)",
        new_ulid_string(), t.personal, name);
    // Thrown after the insert has finished, so the failing case leaves a row behind that still has
    // to be signed.
    if (c.args.optional<bool>("fail").value_or(false)) throw AppError::validation("Name is taken");
    co_return name;
  });
  auto call = [&](Json args) {
    auto r = std::make_shared<PromiseResponder>();
    auto f = r->promise.get_future();
    d.dispatch(Invocation{"write", std::move(args), r});
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  };
  struct Case {
    Json args;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Json{{"name", "first"}}, true, "\"first\""},
      {Json{{"name", "second"}, {"fail", true}}, false, "Name is taken"},
  };
  std::int64_t signed_ops = 0;
  for (const auto& c : cases) {
    auto answer = call(c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(t.count("oplog_outbox"), 0) << c.text;
    // One operation is added per call: 1 after "first", then 2 after "second", although that
    // second call answers with an error.
    EXPECT_EQ(t.count("operations_log"), ++signed_ops) << c.text;
    EXPECT_TRUE(state.net.sync->wake.try_take()) << c.text;
  }
}

// A call that answers after the kit's limit: the kit neither returns nor throws while the body still
// runs on the caller's state (a test freeing its fixture under a running body crashed a suite), and
// hands over the late answer.
TEST(CallHelper, WaitsForACallPastItsLimit) {
  AppState state;
  NullShell shell;
  Dispatcher d{state, shell};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> body_done{false};
  d.add_task("gated", [opened, &body_done](CommandContext&) -> Task<Json> {
    auto wait = [opened] { opened.wait(); };
    co_await run_blocking(std::move(wait));
    body_done = true;
    co_return "late";
  });
  // Opens the gate after 2 s, twice the 1 s limit given to the call below. Declared after the
  // gate, the thread is joined before the promise it sets is destroyed.
  std::jthread opener([&gate] {
    std::this_thread::sleep_for(2s);
    gate.set_value();
  });
  std::string outcome;
  try {
    outcome = sc_test::call(d, "gated", Json::object(), 1s).text;
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  // Read straight after the helper comes back, before any further wait could let the body finish
  // and hide an early return.
  const bool finished_first = body_done;
  EXPECT_TRUE(finished_first) << "the kit came back while the body ran: " << outcome;
  EXPECT_EQ(outcome, "\"late\"");
  // Whatever the kit did, the body ends before the test frees what it uses.
  ASSERT_TRUE(sc_test::eventually([&] { return body_done.load(); }, 20s));
}
