// A connected session's terminal against sshd: sizes, exit status, output held back for a lagging
// page, and OS detection.
#include "ssh_session/session_fixture.hpp"

#include "core/time.hpp"
#include "db/db_fixture.hpp"
#include "ssh/client.hpp"
#include "ssh/output_pace.hpp"

namespace sc_test {
namespace {

using TerminalTest = SessionFixture;

// A page that has not shown its pace may hold this much output it has not rendered.
constexpr std::size_t kPause = OutputPace::kFloor;

// The exec requests the server has logged so far.
std::size_t exec_requests(const SshdFixture& sshd) {
  auto log = sshd.log();
  std::size_t n = 0;
  for (auto at = log.find("request exec"); at != std::string::npos; at = log.find("request exec", at + 1)) ++n;
  return n;
}

// A key-authenticated connection whose host key is already trusted.
std::string trusted_connection(SessionFixture& f) {
  auto conn = f.connection("box", f.sshd->port, "root",
                           f.credential("k", CredType::Key, std::nullopt, f.sshd->file("user_key")));
  auto s = f.open(conn);
  s.channel->next("hostKey");
  f.reply(s.id, "yes");
  s.channel->next("connected");
  // The first session to a connection detects its OS.
  EXPECT_EQ(s.channel->next("osDetected")["osId"], "debian");
  close_session(*f.state.sessions, s.id);
  s.channel->next("closed");
  return conn;
}

// A connected session whose shell has been asked to print "ready-2".
SessionFixture::Opened ready_shell(SessionFixture& f) {
  auto s = f.open(trusted_connection(f));
  EXPECT_FALSE(s.channel->next("connected").is_null());
  call(f.dispatcher, "ssh_write", {{"sessionId", s.id}, {"data", "echo ready-$((1+1))\n"}});
  return s;
}

TEST_F(TerminalTest, SizesAreRaisedToOneAndTheExitStatusEndsTheSession) {
  auto conn = trusted_connection(*this);
  LogCapture logs;
  auto s = open(conn, {{"cols", 0}, {"rows", 0}});
  ASSERT_FALSE(s.channel->next("connected").is_null());
  // A resize right after connected reaches the server.
  EXPECT_TRUE(call(dispatcher, "ssh_resize", {{"sessionId", s.id}, {"size", {{"cols", 100}, {"rows", 30}}}}).ok);
  call(dispatcher, "ssh_write", {{"sessionId", s.id}, {"data", "stty size\n"}});
  EXPECT_TRUE(s.channel->output_has("30 100"));
  call(dispatcher, "ssh_resize", {{"sessionId", s.id}, {"size", {{"cols", 0}, {"rows", 0}}}});
  call(dispatcher, "ssh_write", {{"sessionId", s.id}, {"data", "stty size; exit 3\n"}});
  auto closed = s.channel->next("closed");
  EXPECT_EQ(closed, Json({{"type", "closed"}, {"error", nullptr}, {"exitStatus", 3}}));
  EXPECT_TRUE(s.channel->output_has("1 1"));
  EXPECT_EQ(call(dispatcher, "ssh_write", {{"sessionId", s.id}, {"data", "x"}}).text, "session not found");
  bool logged = false;
  for (const auto& line : logs.lines())
    logged = logged || line.text.find("closed (exit status Some(3))") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(TerminalTest, ALaggingPageHoldsAtMostItsWindowAndACloseWhilePausedStillDeliversEveryByte) {
  auto s = ready_shell(*this);
  // The shell is up and its start-up output in before the page starts lagging.
  ASSERT_TRUE(s.channel->output_has("ready-2"));
  s.channel->set_lagging(true);
  std::size_t before = s.channel->output_size();
  call(dispatcher, "ssh_write",
       {{"sessionId", s.id}, {"data", "stty raw -echo; head -c 30000000 /dev/zero; exit 0\n"}});
  // Output flows until the page holds more than the high-water mark.
  for (int i = 0; i < 600 && s.channel->output_size() - before <= kPause; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The server waits on a shut window: no more than the window, libssh's channel window and a
  // chunk; far less than a flood would put in the page in the time an interrupt takes.
  std::size_t held = s.channel->output_size() - before;
  EXPECT_GT(held, kPause);
  EXPECT_LT(held, kPause + ssh::kChannelWindow + 65536 + 4096);
  EXPECT_TRUE(s.channel->next("closed", std::chrono::milliseconds(200)).is_null());
  s.channel->set_lagging(false);
  auto closed = s.channel->next("closed");
  EXPECT_EQ(closed["exitStatus"], 0);
  EXPECT_GE(s.channel->count_in_output('\0'), 30000000u);
}

TEST_F(TerminalTest, AnInterruptDuringAFloodToASlowPageComesAfterAtMostTheWindowsItHeld) {
  auto s = ready_shell(*this);
  ASSERT_TRUE(s.channel->output_has("ready-2"));
  // A page that renders 2 MB a second: its window is the floor, and the owner stops and goes on
  // taking output many times a second.
  constexpr double kRate = 2e6;
  s.channel->set_render_rate(kRate);
  std::size_t before = s.channel->output_size();
  call(dispatcher, "ssh_write", {{"sessionId", s.id}, {"data", "seq 1 1000000000\n"}});
  for (int i = 0; i < 400 && s.channel->output_size() - before < 3 * kRate; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GE(s.channel->output_size() - before, 3 * kRate);
  // Where the page has rendered to when the key is pressed.
  std::size_t at_interrupt = s.channel->output_size() - s.channel->queued_bytes();
  call(dispatcher, "ssh_write", {{"sessionId", s.id}, {"data", "\x03"}});
  call(dispatcher, "ssh_write", {{"sessionId", s.id}, {"data", "echo after-$((40+2))\n"}});
  ASSERT_TRUE(s.channel->output_has("after-42", std::chrono::seconds(60)));
  // What the page renders after the key before the answer is what was on its way: the page's
  // window, what libssh held and the window it had granted beside it. Never more, however long the
  // flood ran.
  auto after = s.channel->output().find("after-42") - at_interrupt;
  EXPECT_LT(after, kPause + 2 * ssh::kChannelWindow + OutputPace::kFloor) << after;
}

TEST_F(TerminalTest, OsDetectionStoresOncePerDayAndObeysTheChoiceAndTheSetting) {
  auto conn = trusted_connection(*this);
  EXPECT_EQ(
      block_on(d.db().scalar<std::string>("SELECT os_id FROM connection_local_state WHERE connection_id = ?", conn)),
      "debian");
  struct Case {
    const char* setup;
    bool setting_on;
    bool detects;
  };
  const std::int64_t day = 86'400'000;
  for (const auto& c :
       {Case{"UPDATE connection_local_state SET os_detected_at = ?1 - 23 * 3600000", true, false},
        Case{"UPDATE connection_local_state SET os_detected_at = ?1 - 86400000", true, true},
        Case{"UPDATE connection_local_state SET os_detected_at = NULL, os_override = 'none' WHERE ?1 > 0", true, false},
        Case{"UPDATE connection_local_state SET os_detected_at = NULL, os_override = NULL WHERE ?1 > 0", false,
             false}}) {
    block_on(d.db().execute(c.setup, now_ms()));
    block_on(d.db().execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('settings.os_detection', ?)",
                            c.setting_on ? "true" : "false"));
    auto execs_before = exec_requests(*sshd);
    auto s = open(conn);
    ASSERT_FALSE(s.channel->next("connected").is_null());
    auto detected = s.channel->next("osDetected", std::chrono::milliseconds(c.detects ? 10000 : 1500));
    EXPECT_EQ(detected.is_null(), !c.detects) << c.setup;
    if (c.detects) {
      EXPECT_EQ(detected["osId"], "debian");
      EXPECT_GT(block_on(d.db().scalar<std::int64_t>(
                             "SELECT os_detected_at FROM connection_local_state WHERE connection_id = ?", conn))
                    .value_or(0),
                now_ms() - day / 24);
    }
    close_session(*state.sessions, s.id);
    s.channel->next("closed");
    // The server saw the command only when the session detected.
    EXPECT_EQ(exec_requests(*sshd) > execs_before, c.detects) << c.setup;
  }
}

}  // namespace
}  // namespace sc_test
