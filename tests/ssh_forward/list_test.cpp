// The forward list through its commands: the events each change sends, saved forwards at
// connect, and starts held open while a stop, a remove or the session's end arrives.
#include "core/seams.hpp"
#include "ssh/forward/forward_list.hpp"
#include "ssh_forward/forward_fixture.hpp"

namespace sc_test {
namespace {

using ForwardList = ForwardFixture;

// The states of an event's entries in list order, so comparing the result with a literal vector
// checks the number of entries and their order as well.
std::vector<std::string> states(const Json& event) {
  std::vector<std::string> out;
  for (const auto& e : event["forwards"]) out.push_back(e["state"].get<std::string>());
  return out;
}

// Much of this test counts events: all() keeps returning the earlier ones, so a size taken before
// a command is the index of the first event that command sends.
TEST_F(ForwardList, CommandErrorsAndTheEventsOfEachChange) {
  auto s = connected();
  LoopbackServer echo(LoopbackServer::Echo);
  auto local = forward(ForwardKind::Local, "", free_port(), "127.0.0.1", echo.port);

  auto unknown = call(dispatcher, "ssh_forward_add", {{"sessionId", "nope"}, {"forward", Json(local)}});
  EXPECT_EQ(unknown.text, "session not found");
  auto invalid = forward_call("ssh_forward_add", s, {{"forward", Json(forward(ForwardKind::Local, "", 0))}});
  EXPECT_FALSE(invalid.ok);
  // An add that is turned down leaves no entry behind, so no list was sent for either call.
  EXPECT_TRUE(s.channel->all("forwards").empty());

  // Registered, its start begun, active; the element's shape.
  auto id = add(s, local);
  auto events = s.channel->all("forwards");
  // Checked without a wait: the add answers only after its start has ended, so the event for the
  // active state is already recorded.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(states(events[0]), std::vector<std::string>{"starting"});
  EXPECT_EQ(states(events[1]), std::vector<std::string>{"starting"});
  EXPECT_EQ(events[2]["forwards"][0],
            Json({{"id", id}, {"forward", Json(local)}, {"saved", false}, {"state", "active"}, {"error", nullptr}}));
  // With keys sorted by name "error" would come first, so "id" in front shows that the order of
  // insertion is kept.
  EXPECT_EQ(events[2]["forwards"][0].begin().key(), "id");

  // A start of an active entry, and start or stop of an unknown id: null, no event.
  for (const char* name : {"ssh_forward_start", "ssh_forward_stop"}) {
    EXPECT_EQ(forward_call(name, s, {{"forwardId", "nope"}}).text, "null") << name;
  }
  EXPECT_EQ(forward_call("ssh_forward_start", s, {{"forwardId", id}}).text, "null");
  EXPECT_EQ(s.channel->all("forwards").size(), 3u);
  // Remove of an unknown id: the unchanged list, once.
  EXPECT_EQ(forward_call("ssh_forward_remove", s, {{"forwardId", "nope"}}).text, "null");
  events = s.channel->all("forwards");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3], events[2]);

  // The same specification twice: two entries; the second fails on the busy port.
  auto twin = add(s, local);
  // Entries are told apart by id alone, not by their specification.
  EXPECT_NE(twin, id);
  auto failed = wait_entry(*s.channel, twin, "failed");
  auto error = failed["error"];
  // A stop keeps the error; a restart clears it the moment it begins.
  forward_call("ssh_forward_stop", s, {{"forwardId", twin}});
  EXPECT_EQ(last_entry(*s.channel, twin)["error"], error);
  // Counted after the stop, so an event sent by the stop can't be taken for one of the restart's
  // two.
  auto before = s.channel->all("forwards").size();
  forward_call("ssh_forward_start", s, {{"forwardId", twin}});
  events = s.channel->all("forwards");
  ASSERT_EQ(events.size(), before + 2);
  // Index 1 is the twin, since entries stay in the order they were added. The first entry still
  // holds the port, so the restart fails again with the same error text.
  EXPECT_EQ(events[before]["forwards"][1]["state"], "starting");
  EXPECT_TRUE(events[before]["forwards"][1]["error"].is_null());
  EXPECT_EQ(events[before + 1]["forwards"][1]["error"], error);

  // Removing an active entry: stopped, then gone.
  before = events.size();
  EXPECT_EQ(forward_call("ssh_forward_remove", s, {{"forwardId", id}}).text, "null");
  events = s.channel->all("forwards");
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(states(events[before]), (std::vector<std::string>{"stopped", "failed"}));
  EXPECT_EQ(states(events[before + 1]), std::vector<std::string>{"failed"});
  // No bounded wait here: the listener must be gone by the time the remove has answered.
  EXPECT_FALSE(port_open(local.bind_port));
}

TEST_F(ForwardList, SavedForwardsStartAtConnectAndAStoredOneWithoutDestinationFails) {
  LoopbackServer echo(LoopbackServer::Echo);
  auto good = forward(ForwardKind::Local, "", free_port(), "127.0.0.1", echo.port);
  // The destination is left at the defaults, an empty host and port 0. connected() writes both
  // forwards straight into the connection's row, so this one reaches the session without passing
  // through ssh_forward_add.
  auto bad = forward(ForwardKind::Local, "", free_port());
  auto s = connected({good, bad});
  Json last;
  for (int i = 0; i < 100; ++i) {
    last = s.channel->next("forwards");
    // The two starts may settle in different events, so the loop reads on until one event shows
    // both results. Null, when no further event came, is tested first because states() needs an
    // object to index.
    if (last.is_null() || states(last) == std::vector<std::string>{"active", "failed"}) break;
  }
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last["forwards"][0]["saved"], true);
  EXPECT_EQ(last["forwards"][1]["error"], "Port forwards need a destination host and port");
  EXPECT_FALSE(port_open(bad.bind_port));
  int fd = tcp_connect("127.0.0.1", good.bind_port);
  ASSERT_GE(fd, 0);
  send_all(fd, std::string("saved"));
  EXPECT_EQ(recv_n(fd, 5), "saved");
  ::close(fd);

  // Removing a saved entry leaves the stored forwards as they were.
  auto id = last["forwards"][0]["id"].get<std::string>();
  // Only the session's live list changes. The query below compares the whole serialized text, so
  // losing either forward or reordering them would give 0 rows instead of 1.
  EXPECT_TRUE(forward_call("ssh_forward_remove", s, {{"forwardId", id}}).ok);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM connections WHERE port_forwards = '" + serialize_port_forwards({good, bad}) + "'"),
      1);
}

// Holds every start at its listen until released.
struct StartLatch {
  StartLatch() {
    std::lock_guard lock(seams::seam_mutex());
    // The hook captures the shared pointers by value, not the latch, so a start still inside
    // hold() keeps the gate and the counter alive after the latch is gone.
    seams::forward_start_hold = [gate = gate, entered = entered]() -> Task<void> { return hold(gate, entered); };
  }
  ~StartLatch() {
    // The gate opens first so that no start stays suspended, then the hook is cleared so that
    // later tests run without it. After a test's own release() this completes the gate a second
    // time.
    release();
    std::lock_guard lock(seams::seam_mutex());
    seams::forward_start_hold = nullptr;
  }
  // Static, with the pointers as parameters: a coroutine copies its parameters into its frame,
  // while a lambda that was itself the coroutine would reach its captures through the closure
  // object, which may be gone on resumption.
  static Task<void> hold(std::shared_ptr<Completion> gate, std::shared_ptr<std::atomic<int>> entered) {
    ++*entered;
    co_await gate->wait();
  }
  // Polls for up to 400 x 10 ms, about 4 s, until at least `n` starts have come to the hold.
  bool wait_entered(int n) {
    for (int i = 0; i < 400 && *entered < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *entered >= n;
  }
  void release() { gate->complete(); }
  std::shared_ptr<Completion> gate = std::make_shared<Completion>();
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ForwardList, AStopRemoveOrCloseDuringAStartLeavesThePortFree) {
  LoopbackServer echo(LoopbackServer::Echo);
  for (const char* during : {"ssh_forward_stop", "ssh_forward_remove", "ssh_close"}) {
    auto s = connected();
    auto f = forward(ForwardKind::Local, "", free_port(), "127.0.0.1", echo.port);
    StartLatch latch;
    // Dispatched rather than called: the add can't answer while its start is held, and this thread
    // has to release it.
    auto adding = dispatch(dispatcher, "ssh_forward_add", {{"sessionId", s.id}, {"forward", Json(f)}});
    ASSERT_TRUE(latch.wait_entered(1)) << during;
    // The id can't come from the add's answer yet, so it is read from the event sent when the
    // entry was registered.
    auto id = s.channel->next("forwards")["forwards"][0]["id"].get<std::string>();
    std::future<Answer> ending;
    if (std::string(during) == "ssh_close") {
      close_session(*state.sessions, s.id);
    } else {
      // Also dispatched, so the test gets to the release even if this command waits for the held
      // start. For ssh_close `ending` stays without a future, which valid() tells apart below.
      ending = dispatch(dispatcher, during, {{"sessionId", s.id}, {"forwardId", id}});
    }
    latch.release();
    ASSERT_EQ(adding.wait_for(std::chrono::seconds(20)), std::future_status::ready) << during;
    if (ending.valid()) {
      ASSERT_EQ(ending.wait_for(std::chrono::seconds(20)), std::future_status::ready) << during;
      auto entries = s.channel->all("forwards").back()["forwards"];
      if (std::string(during) == "ssh_forward_stop") {
        EXPECT_EQ(entries[0]["state"], "stopped");
      } else {
        EXPECT_TRUE(entries.empty());
      }
    } else {
      EXPECT_FALSE(s.channel->next("closed").is_null());
    }
    // Holds for all three endings: the start resumed after its entry or session was being ended,
    // and must not leave a listener behind.
    EXPECT_FALSE(port_open(f.bind_port)) << during;
    close_session(*state.sessions, s.id);
  }
}

TEST_F(ForwardList, TwoStartsAtOnceGiveOneListener) {
  auto s = connected();
  LoopbackServer echo(LoopbackServer::Echo);
  auto f = forward(ForwardKind::Local, "", free_port(), "127.0.0.1", echo.port);
  auto id = add(s, f);
  forward_call("ssh_forward_stop", s, {{"forwardId", id}});
  // Set up only after the add, whose own start would otherwise be held and counted too.
  StartLatch latch;
  auto first = dispatch(dispatcher, "ssh_forward_start", {{"sessionId", s.id}, {"forwardId", id}});
  ASSERT_TRUE(latch.wait_entered(1));
  // The second finds the first under way and returns at once.
  EXPECT_EQ(forward_call("ssh_forward_start", s, {{"forwardId", id}}).text, "null");
  latch.release();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // One arrival at the hold means the second command never began a start of its own. A second
  // listen on the same port would have failed and left an error on the entry.
  EXPECT_EQ(*latch.entered, 1);
  auto e = last_entry(*s.channel, id);
  EXPECT_EQ(e["state"], "active");
  EXPECT_TRUE(e["error"].is_null());
  forward_call("ssh_forward_stop", s, {{"forwardId", id}});
  EXPECT_FALSE(port_open(f.bind_port));
}

}  // namespace
}  // namespace sc_test
