// Sessions against the tiny libssh server: keyboard-interactive with two prompts, a server that
// accepts "none", one that falls silent, shells that end oddly, an exec that never answers and
// one that floods its error stream.
#include "credentials/keygen.hpp"
#include "ssh_session/session_fixture.hpp"

namespace sc_test {
namespace {

// Runs the test server program as a child process in the given mode on a free port, for as long as
// the object lives. The constructor returns once the port is open or the wait is over.
class TestServer {
 public:
  explicit TestServer(const std::string& mode) : port(free_port()) {
    log_ = std::filesystem::temp_directory_path() / ("sc-test-server-" + std::to_string(port) + ".log");
    child_ = Child({SC_TEST_SERVER, mode, std::to_string(port)}, log_);
    // Checks every 20 ms, up to 250 times, so it waits about 5 seconds at most and no longer than
    // the server needs.
    for (int i = 0; i < 250 && !port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child is stopped before its log is removed, since it writes there while it runs.
  ~TestServer() {
    child_.stop();
    std::filesystem::remove(log_);
  }
  std::uint16_t port;

 private:
  std::filesystem::path log_;
  Child child_;
};

// Fixture for sessions opened through the dispatcher against a real server process. It unlocks a
// new user's vault, and each opened session gets a recording channel of its own.
struct ServerTest : ::testing::Test {
  MigratedDb d{"ssh-server"};
  AppState state;
  ChannelShell shell;
  Dispatcher dispatcher{state, shell};
  // Numbers the channels "ch1", "ch2" and so on, so the events of two sessions in one test stay
  // apart.
  int channels = 0;

  void SetUp() override {
    ::unsetenv("SSH_AUTH_SOCK");
    state.db = d.pool;
    unlock_as_new_user(*state.db, *state.vault);
    register_session_commands(dispatcher);
  }
  // Closes the sessions a test left open while state and the dispatcher still exist; gtest runs
  // this before the fixture is destroyed.
  void TearDown() override {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : *state.sessions->entries.lock()) ids.push_back(id);
    for (const auto& id : ids) close_session(*state.sessions, id);
  }
  std::string connection(std::uint16_t port, std::optional<std::string> credential = std::nullopt) {
    ConnectionInput in;
    in.name = "test";
    in.host = "127.0.0.1";
    in.port = port;
    in.username = "tester";
    in.credential_id = credential;
    return block_on(insert_connection(*state.db, in)).id;
  }
  // Opens a session and returns its id with the channel that records its events. Pass false for
  // new_key when the server's key was trusted earlier, as no hostKey question comes then.
  std::pair<std::string, std::shared_ptr<RecordingChannel>> open(const std::string& connection_id,
                                                                 bool new_key = true) {
    std::string name = "ch" + std::to_string(++channels);
    auto ch = shell.recording(name);
    auto a = call(dispatcher, "ssh_open",
                  {{"connectionId", connection_id}, {"size", {{"cols", 80}, {"rows", 24}}}, {"channel", name}});
    EXPECT_TRUE(a.ok) << a.text;
    // The answer is a JSON string, quotes included, so it is parsed to get the bare id. A failed
    // open gives an empty id.
    auto id = a.ok ? Json::parse(a.text).get<std::string>() : "";
    // Every server here starts with a new key: trust it.
    if (new_key) {
      // The reply must wait for the question, because a reply with no question open goes nowhere.
      ch->next("hostKey");
      call(dispatcher, "ssh_reply", {{"sessionId", id}, {"value", "yes"}});
    }
    return {id, ch};
  }
  void reply(const std::string& id, const char* value) {
    call(dispatcher, "ssh_reply", {{"sessionId", id}, {"value", value}});
  }
};

TEST_F(ServerTest, KeyboardInteractiveAsksEachPromptAndUsesAStoredPasswordForTheFirst) {
  TestServer server("kbdint");
  // Without a credential both prompts are asked; only the password one offers to save.
  auto [id, ch] = open(connection(server.port));
  EXPECT_EQ(ch->next("banner")["message"], "Two secrets, please.");
  EXPECT_EQ(ch->next("prompt"), Json({{"type", "prompt"},
                                      {"message", "Password:"},
                                      {"echo", false},
                                      {"saveLabel", "Save password to the vault"}}));
  reply(id, "pw-one");
  EXPECT_EQ(ch->next("prompt"),
            Json({{"type", "prompt"}, {"message", "Verification code:"}, {"echo", false}, {"saveLabel", nullptr}}));
  reply(id, "code-two");
  EXPECT_FALSE(ch->next("connected").is_null());
  // The server serves one connection at a time.
  close_session(*state.sessions, id);
  ch->next("closed");

  // A stored password answers the first echo-off prompt; the second is still asked.
  CredentialInput pw;
  pw.name = "pw";
  pw.cred_type = CredType::Password;
  pw.password = SecretString("pw-one");
  auto cred = block_on(insert_credential(*state.db, *state.vault, pw)).id;
  // It is the same server process as before, whose key the first session already accepted, so no
  // host key question is expected.
  auto [id2, ch2] = open(connection(server.port, cred), false);
  auto ask = ch2->next("prompt");
  EXPECT_EQ(ask["message"], "Verification code:");
  EXPECT_EQ(ask["saveLabel"], nullptr);
  reply(id2, "code-two");
  EXPECT_FALSE(ch2->next("connected").is_null());
  // The list still holds the prompt that next returned, so 1 means the code was the only thing
  // asked.
  EXPECT_EQ(ch2->all("prompt").size(), 1u);
}

TEST_F(ServerTest, AcceptedNoneAsksNothingEvenForAnEncryptedKey) {
  TestServer server("none");
  sc_test::TempDir files;
  CredentialInput key;
  key.name = "never used";
  key.cred_type = CredType::Key;
  // The key is encrypted, so using it would need a passphrase prompt. The server accepts "none"
  // first, and the key is never opened.
  key.private_key = SecretString(sc_test::make_key(files, "enc", "ed25519", "a passphrase", "enc"));
  auto cred = block_on(insert_credential(*state.db, *state.vault, key)).id;
  auto [id, ch] = open(connection(server.port, cred));
  EXPECT_FALSE(ch->next("connected").is_null());
  EXPECT_TRUE(ch->all("prompt").empty());
}

TEST_F(ServerTest, ASilentServerEndsTheSessionWithTheKeepalivesTimeout) {
  TestServer server("silent");
  // Set before the session opens. At 500 ms, three unanswered keepalives pass in about two
  // seconds, well inside the 15 seconds waited for below.
  state.sessions->settings.keepalive_interval = std::chrono::milliseconds(500);
  auto [id, ch] = open(connection(server.port));
  EXPECT_FALSE(ch->next("connected").is_null());
  EXPECT_TRUE(ch->output_has("ready"));
  // Three unanswered keepalives, then the connection ends with the reason, as an error.
  auto closed = ch->next("closed", std::chrono::seconds(15));
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(
      closed,
      Json({{"type", "closed"}, {"error", "Timeout, server 127.0.0.1 not responding."}, {"exitStatus", nullptr}}));
}

TEST_F(ServerTest, ShellEndsByRefusalCloseWithoutStatusAndStatusAfterEof) {
  struct Case {
    const char* mode;
    Json closed;
  };
  // Only the refusal is an error. A channel closed without a status ends with both fields null,
  // and in the last case the status 7 sent after the end of output must still be reported, so the
  // end of output alone may not finish the session.
  for (const auto& c :
       {Case{"refuse-shell",
             {{"type", "closed"}, {"error", "The server refused to start a shell"}, {"exitStatus", nullptr}}},
        Case{"no-exit", {{"type", "closed"}, {"error", nullptr}, {"exitStatus", nullptr}}},
        Case{"eof-early", {{"type", "closed"}, {"error", nullptr}, {"exitStatus", 7}}}}) {
    // A new server for each case, with its own port and key, which open then trusts.
    TestServer server(c.mode);
    auto [id, ch] = open(connection(server.port));
    EXPECT_EQ(ch->next("closed"), c.closed) << c.mode;
    // A refused shell never ran, so only the other two modes have output to check.
    if (std::string(c.mode) != "refuse-shell") {
      EXPECT_TRUE(ch->output_has("bye"));
    }
  }
}

TEST_F(ServerTest, OsDetectionGivesUpOnAnExecThatNeverAnswersAndStoresNothing) {
  TestServer server("hang-exec");
  // Shortened so that detection gives up within the test; it has to be in place before the session
  // opens.
  state.sessions->settings.detect_deadline = std::chrono::milliseconds(500);
  auto [id, ch] = open(connection(server.port));
  EXPECT_FALSE(ch->next("connected").is_null());
  // The deadline closes the exec channel; the session goes on.
  EXPECT_TRUE(ch->output_has("exec closed"));
  EXPECT_TRUE(ch->all("osDetected").empty());
  // Neither the time of detection nor a system id may be written, so a failed attempt isn't
  // recorded as a result.
  EXPECT_EQ(*block_on(d.db().scalar<std::int64_t>(
                "SELECT COUNT(*) FROM connection_local_state WHERE os_detected_at IS NOT NULL OR os_id IS NOT NULL")),
            0);
  // Text written now comes back in the output, which shows the shell outlived the closed exec
  // channel.
  call(dispatcher, "ssh_write", {{"sessionId", id}, {"data", "still here"}});
  EXPECT_TRUE(ch->output_has("still here"));
  close_session(*state.sessions, id);
  // A close the user asked for is not an error, unlike the timeout of a silent server.
  EXPECT_EQ(ch->next("closed")["error"], nullptr);
}

// In SSH both streams of a channel share one window. If the error stream were left unread, the
// window would fill and the server could not send the answer that follows it.
TEST_F(ServerTest, OsDetectionReadsBothStreamsSoMuchErrorOutputCannotStallIt) {
  TestServer server("noisy-exec");
  auto [id, ch] = open(connection(server.port));
  EXPECT_FALSE(ch->next("connected").is_null());
  // 4 MiB on the error stream ahead of the answer: read beside it, dropped past the cap.
  auto detected = ch->next("osDetected");
  ASSERT_FALSE(detected.is_null());
  EXPECT_EQ(detected["osId"], "debian");
  // What was stored matches what the page was told.
  EXPECT_EQ(*block_on(d.db().scalar<std::string>("SELECT os_id FROM connection_local_state")), "debian");
}

}  // namespace
}  // namespace sc_test
