// The session registry, its commands and questions, hop labels, the connect deadline and saving a
// typed password, without a server.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ssh/auth.hpp"
#include "ssh/connect.hpp"
#include "ssh/hop.hpp"
#include "ssh_session/session_fixture.hpp"

namespace sc_test {
namespace {

// Fixture that puts one session into the registry by hand under the id "s1", built without any
// connection to a server. Commands go through the dispatcher as the page would send them. What
// they queue is read back from queue, and the events the session reports are read from channel.
struct Registry : ::testing::Test {
  MigratedDb d{"ssh-registry"};
  AppState state;
  ChannelShell shell;
  // Members are initialised in the order they are declared, so state and shell have to stand above
  // the dispatcher built from them.
  Dispatcher dispatcher{state, shell};
  std::shared_ptr<RecordingChannel> channel = shell.recording("page");
  std::shared_ptr<Session> session;
  // The test's own hold on the queue that the registered sender feeds in SetUp, so try_next shows
  // exactly what a command put there.
  std::shared_ptr<CommandQueue> queue = std::make_shared<CommandQueue>();

  void SetUp() override {
    // Set before the commands are registered and the session is built, since the session is handed
    // state.db as it is at that moment.
    state.db = d.pool;
    register_session_commands(dispatcher);
    session = std::make_shared<Session>(channel, state.db, state.vault);
    (*state.sessions->entries.lock())["s1"] = SessionEntry{session, std::make_shared<CommandSender>(queue)};
  }
  Answer run(std::string name, Json args) { return call(dispatcher, std::move(name), std::move(args)); }
};

TEST_F(Registry, CommandsOnUnknownAndKnownSessions) {
  for (const char* name : {"ssh_write", "ssh_resize", "ssh_reply"}) {
    // One argument object serves all three commands: it has the data for a write and the size for
    // a resize, so what is refused is the unknown id.
    Json args = {{"sessionId", "nope"}, {"data", "x"}, {"size", {{"cols", 1}, {"rows", 1}}}};
    EXPECT_EQ(run(name, args).text, "session not found") << name;
  }
  // Empty data is not dropped: it still arrives as a Data command with nothing in it.
  EXPECT_TRUE(run("ssh_write", {{"sessionId", "s1"}, {"data", ""}}).ok);
  // A size may also come as an array, columns first: [0, 7] gives rows 7, as checked below.
  EXPECT_TRUE(run("ssh_resize", {{"sessionId", "s1"}, {"size", Json::array({0, 7})}}).ok);
  auto data = queue->try_next();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, SessionCommand::Data);
  EXPECT_TRUE(data->data.empty());
  auto resize = queue->try_next();
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->rows, 7u);
  EXPECT_FALSE(run("ssh_resize", {{"sessionId", "s1"}, {"size", {{"cols", 1}}}}).ok);
  // No open question: the reply goes nowhere.
  EXPECT_TRUE(run("ssh_reply", {{"sessionId", "s1"}, {"value", "x"}}).ok);
  // Not connected yet.
  EXPECT_THROW(live_session(*state.sessions, "s1"), AppError);
  // Being in the registry is not enough for either call: both throw while the session has no
  // connection behind it.
  EXPECT_THROW(session_handle(*session), AppError);

  // Closing is repeatable: the second call finds the session already closed and still succeeds.
  EXPECT_TRUE(run("ssh_close", {{"sessionId", "s1"}}).ok);
  EXPECT_TRUE(run("ssh_close", {{"sessionId", "s1"}}).ok);
  EXPECT_TRUE(session->aborted());
  EXPECT_TRUE(queue->ended());
}

TEST_F(Registry, TerminalSizesOutsideThirtyTwoBitsAreArgumentErrors) {
  // Each entry breaks the rule in its own way: a negative number, a fraction, a number past 32
  // bits, a string, and the array form with a negative and with 4294967296, one more than the
  // largest value allowed.
  const Json bad[] = {Json{{"cols", -1}, {"rows", 24}},
                      Json{{"cols", 80}, {"rows", 2.9}},
                      Json{{"cols", 5000000000LL}, {"rows", 24}},
                      Json{{"cols", "80"}, {"rows", 24}},
                      Json::array({80, -24}),
                      Json::array({4294967296LL, 1})};
  for (const auto& size : bad) {
    auto resized = run("ssh_resize", {{"sessionId", "s1"}, {"size", size}});
    EXPECT_FALSE(resized.ok) << size.dump();
    EXPECT_NE(resized.text.find("must be a whole number from 0 to 4294967295"), std::string::npos) << resized.text;
    // No connection is called "none", yet the error is about the size: the arguments are refused
    // before the missing connection is reported.
    auto opened = run("ssh_open", {{"connectionId", "none"}, {"size", size}, {"channel", "page"}});
    EXPECT_FALSE(opened.ok) << size.dump();
    EXPECT_NE(opened.text.find("must be a whole number"), std::string::npos) << opened.text;
  }
  EXPECT_FALSE(queue->try_next()) << "a refused size reached the session";
  // The whole range is taken as it is.
  EXPECT_TRUE(run("ssh_resize", {{"sessionId", "s1"}, {"size", {{"cols", 4294967295LL}, {"rows", 0}}}}).ok);
  // This is the first command in the queue, as none of the refused sizes got there. 4294967295 is
  // 2^32 - 1 and must come through without wrapping, and 0 is a valid size too.
  auto resize = queue->try_next();
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->cols, 4294967295u);
  EXPECT_EQ(resize->rows, 0u);
}

TEST_F(Registry, QuestionsAnsweredReplacedAndCancelled) {
  // Starts a question on the runtime's threads and returns a future for its answer, so the test
  // can go on and reply, replace or close meanwhile.
  auto ask = [&](const char* message) {
    return asio::co_spawn(Runtime::get().executor(), ask_ui(*session, prompt_event(message, false, std::nullopt)),
                          asio::use_future);
  };
  auto first = ask("one");
  // Waiting for the prompt event makes sure the first question is open before the second is asked;
  // otherwise the two could start in either order.
  ASSERT_FALSE(channel->next("prompt").is_null());
  auto second = ask("two");
  ASSERT_FALSE(channel->next("prompt").is_null());
  // The older question ends unanswered; the newer one stays open.
  EXPECT_FALSE(first.get().has_value());
  // A timeout is the expected result here: the question is still waiting, not ended along with the
  // older one.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(run("ssh_reply", {{"sessionId", "s1"}, {"value", "typed"}}).ok);
  auto answer = second.get();
  ASSERT_TRUE(answer && answer->value);
  EXPECT_EQ(answer->value->str(), "typed");
  // The reply had no "save" field, which counts as false.
  EXPECT_FALSE(answer->save);

  auto third = ask("three");
  ASSERT_FALSE(channel->next("prompt").is_null());
  // A null value is still an answer: the outer optional is filled and only the value inside is
  // empty. A question that was replaced or closed gives an empty outer optional instead.
  EXPECT_TRUE(run("ssh_reply", {{"sessionId", "s1"}, {"value", nullptr}, {"save", true}}).ok);
  answer = third.get();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->value);
  EXPECT_TRUE(answer->save);

  // Closing while a question is open ends it; a later question is never asked.
  auto fourth = ask("four");
  ASSERT_FALSE(channel->next("prompt").is_null());
  close_session(*state.sessions, "s1");
  EXPECT_FALSE(fourth.get().has_value());
  EXPECT_FALSE(ask("five").get().has_value());
  // The prompt of "four" was already taken above, so one arriving now could only belong to "five".
  EXPECT_TRUE(channel->next("prompt", std::chrono::milliseconds(100)).is_null());
}

TEST_F(Registry, OpenRefusalsRegisterNothing) {
  unlock_as_new_user(*state.db, *state.vault);
  ConnectionInput in;
  in.name = "box";
  in.host = "10.0.0.9";
  auto bad_port = block_on(insert_connection(*state.db, in)).id;
  // Written straight into the table after a normal insert, because 70000 is above 65535, the
  // highest port there is. The record has to exist for ssh_open to read it and refuse it.
  block_on(d.db().execute("UPDATE connections SET port = 70000 WHERE id = ?", bad_port));
  // A peer's record may name a credential of another workspace.
  auto other = new_ulid_string();
  block_on(
      d.db().execute("INSERT INTO teams (team_id, name, is_personal, created_at, updated_at) "
                     "VALUES (?, 'Other', 0, 1, 1)",
                     other));
  auto foreign = new_ulid_string();
  block_on(
      d.db().execute("INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at) "
                     "VALUES (?, ?, 'theirs', 'AGENT', 1, 1)",
                     foreign, other));
  // A connection of the user's own workspace, pointed by SQL at the credential that belongs to the
  // other team.
  auto borrowing = block_on(insert_connection(*state.db, in)).id;
  block_on(d.db().execute("UPDATE connections SET credential_id = ? WHERE id = ?", foreign, borrowing));

  struct Case {
    std::string connection;
    const char* error;
  };
  for (const auto& c : {Case{"missing", "connection not found"}, Case{bad_port, "Invalid port"},
                        Case{borrowing, "Credential not found in this workspace"}}) {
    auto a =
        run("ssh_open", {{"connectionId", c.connection}, {"size", {{"cols", 80}, {"rows", 24}}}, {"channel", "page"}});
    EXPECT_EQ(a.text, c.error);
  }
  // The one entry left is the fixture's "s1": a refused open adds none, and it sends no status to
  // the page either.
  EXPECT_EQ(state.sessions->entries.lock()->size(), 1u);
  EXPECT_TRUE(channel->all("status").empty());
}

TEST(HopLabel, NameHostAndPort) {
  struct Case {
    const char* name;
    const char* host;
    std::uint16_t port;
    const char* label;
  };
  // A name equal to the host but for case is left out, and the host's spelling is the one shown.
  // Port 22 is left out as well, so "web1" at "WEB1" port 22 is just "WEB1", while port 2222
  // always shows.
  for (const auto& c : {Case{"web1", "WEB1", 22, "WEB1"}, Case{"web1", "web1", 2222, "web1:2222"},
                        Case{"Prod", "10.0.0.1", 2222, "Prod (10.0.0.1:2222)"},
                        Case{"Build box", "10.0.0.5", 22, "Build box (10.0.0.5)"}}) {
    Hop hop;
    hop.name = c.name;
    hop.host = c.host;
    hop.port = c.port;
    EXPECT_EQ(hop_label(hop), c.label);
  }
}

TEST(ConnectDeadline, UnansweredConnectAndSilentResolverBothTimeOut) {
  // A listener with a backlog of 0 whose queue one connection already fills drops later SYNs.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // The address was bound with port 0, so the kernel picked a free one; getsockname writes it back
  // into the same struct.
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto deadline = std::chrono::milliseconds(700);
  try {
    block_on(tcp_connect("127.0.0.1", port, "box", deadline));
    // ADD_FAILURE records the failure and carries on, so the descriptors below are still closed.
    ADD_FAILURE() << "connected";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Timed out connecting to box");
  }
  // A resolver that would answer only after an hour: the deadline has to cover the name lookup as
  // well as the connect.
  auto silent = [](std::string, std::uint16_t) -> Task<Endpoints> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return Endpoints{};
  };
  try {
    block_on(tcp_connect("nowhere.invalid", 22, "nowhere", deadline, silent));
    ADD_FAILURE() << "resolved";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Timed out connecting to nowhere");
  }
  ::close(filler);
  ::close(listener);

  // A refused port names the system's reason.
  try {
    // The listener is closed by now, so the same port refuses at once, and the error differs from
    // a timeout.
    block_on(tcp_connect("127.0.0.1", port, "box", deadline));
    ADD_FAILURE() << "connected to a closed port";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Could not connect to box: Connection refused");
  }
}

// A name that does not resolve: the error carries the resolver's own text. The resolver is the
// test's, answering as the system's does for such a name, so nothing is asked of the machine's.
TEST(ConnectDeadline, ANameThatDoesNotResolveGivesTheResolversOwnText) {
  const std::string host = "no-such-host.invalid";
  std::vector<std::string> asked;
  auto unknown = [&asked](std::string name, std::uint16_t) -> Task<Endpoints> {
    asked.push_back(name);
    throw AppError::io(::gai_strerror(EAI_NONAME));
    // Never reached, but a lambda without any co_ keyword is no coroutine. With it the throw
    // happens inside the task and comes out where the task is awaited.
    co_return Endpoints{};
  };
  try {
    block_on(tcp_connect(host, 22, "box (" + host + ")", std::chrono::seconds(15), unknown));
    ADD_FAILURE() << "connected";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Could not connect to box (" + host + "): Name or service not known");
  }
  // The resolver is asked once, and for the bare host, not for the label that the error shows.
  EXPECT_EQ(asked, std::vector<std::string>{host});
}

// Connects as the deadline passes, again and again: every descriptor it opened is closed again.
TEST(ConnectDeadline, AConnectThatCompletesAsTheDeadlinePassesLeavesNoSocket) {
  // Non-blocking, so the accept loops below stop when no connection is waiting instead of hanging.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4096), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);
  // The process's open sockets (other descriptors come and go with the runtime's own work).
  auto open_fds = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
    }
    return n;
  };
  // A resolver that answers around the 1 ms deadline, so the connects finish on either side of it.
  std::size_t timed_out = 0;
  // Taken with the listener already open, so the listener is part of both counts.
  auto before = open_fds();
  for (int i = 0; i < 2000; ++i) {
    // The delay runs from 700 to 1299 microseconds: i = 0 gives 700, i = 10 gives 700 + 370 =
    // 1070, i = 17 gives 700 + 629 % 600 = 729. Later rounds thus fall before, near and after the
    // deadline.
    auto late = [delay = std::chrono::microseconds(700 + (i * 37) % 600), port](std::string,
                                                                                std::uint16_t) -> Task<Endpoints> {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
      co_return Endpoints{{asio::ip::make_address("127.0.0.1"), port}};
    };
    // A connect that succeeds hands its descriptor to the caller, so it is closed at once;
    // otherwise it would count as a leak.
    try {
      ::close(block_on(tcp_connect("127.0.0.1", port, "box", std::chrono::milliseconds(1), late)));
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), "Timed out connecting to box");
      ++timed_out;
    }
    // Accepted connections are closed as they come.
    for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) ::close(c);
  }
  // Abandoned attempts close on their strand, after the waiter has gone.
  for (int i = 0; i < 200 && open_fds() > before; ++i) {
    // Waits at most 200 times 10 ms, 2 seconds, and stops as soon as the count is back to where it
    // began.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) ::close(c);
  }
  // Without a single timeout the loop would not have tested an abandoned attempt at all.
  EXPECT_GT(timed_out, 0u);
  EXPECT_EQ(open_fds(), before);
  ::close(listener);
}

TEST_F(Registry, TypedPasswordForADeletedConnectionLeavesNoCredential) {
  auto personal = unlock_as_new_user(*state.db, *state.vault).personal;
  ConnectionInput in;
  in.name = "box";
  in.host = "10.0.0.9";
  auto conn = block_on(insert_connection(*state.db, in));

  Hop hop;
  hop.connection_id = conn.id;
  hop.workspace_id = personal;
  hop.host = "10.0.0.9";
  struct Case {
    bool deleted;
    const char* status;
    std::int64_t credentials;
  };
  // The order matters: the deleted case runs first and must leave 0 credentials. The same
  // connection is then restored and saves one; the other way round, the count would already be 1.
  for (const auto& c : {Case{true, "Could not save the password: connection not found", 0},
                        Case{false, "Saved the password to the vault as \"root@10.0.0.9\".", 1}}) {
    block_on(d.db().execute("UPDATE connections SET is_deleted = ? WHERE id = ?", c.deleted, conn.id));
    block_on(save_typed_password(*session, hop, "root", SecretString("pw")));
    EXPECT_EQ(channel->next("status")["message"], c.status);
    EXPECT_EQ(*block_on(d.db().scalar<std::int64_t>("SELECT COUNT(*) FROM credentials")), c.credentials);
  }
  // The saved credential is also attached to the connection, not merely stored in the vault.
  EXPECT_EQ(*block_on(d.db().scalar<std::int64_t>("SELECT COUNT(*) FROM connections WHERE credential_id IS NOT NULL")),
            1);
}

}  // namespace
}  // namespace sc_test
