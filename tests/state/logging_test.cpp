/*
 * Drives the rotating log file sink and the logging setup in temporary folders and checks what
 * lands on disk. The sink tests build a KeepSomeFileSink through raw_sink, whose bare format makes
 * file sizes equal to the text written, then step it across its size limit or take its folder away
 * between writes. The ConfiguredLog tests share one folder and one setup_logging call, log through
 * the public functions and read the file back through file(). Their log keeps growing from test to
 * test, so each looks for its own text or for what was added last.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "commands/log_commands.hpp"
#include "core/locks.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "state/logging.hpp"
#include "support/temp_dir.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes as
// written.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whatever is in the folder besides the live file counts as rotated, so a stray file would change
// the tests' counts.
std::vector<fs::path> rotated(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "spindlecrest.log") out.push_back(e.path());
  }
  // Directory iteration has no fixed order; the tests take front() as the oldest file and back()
  // as the newest.
  std::sort(out.begin(), out.end());
  return out;
}

// A sink that writes each message as it is, so sizes are exact.
std::shared_ptr<KeepSomeFileSink> raw_sink(const fs::path& dir, std::size_t max, std::size_t keep) {
  auto sink = std::make_shared<KeepSomeFileSink>(dir, "spindlecrest", max, keep);
  // The empty last argument replaces the line break the formatter would append, so a text of 10
  // characters takes exactly 10 bytes.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  return sink;
}

// Goes straight to the sink, past any logger, and flushes so that file_size and read_all see the
// bytes while the sink is still open.
void write(spdlog::sinks::sink& sink, const std::string& text) {
  spdlog::details::log_msg msg("t", spdlog::level::info, text);
  sink.log(msg);
  sink.flush();
}

}  // namespace

TEST(LogFiles, FolderAndFilesAreTheOwnersOnly) {
  sc_test::TempDir base("sc-log-modes");
  auto dir = base / "state" / "logs";
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // Under this mask a plain create would give 0755 folders and 0644 files, so the modes expected
  // below have to come from the sink. The mask belongs to the whole process, hence its return
  // afterwards.
  mode_t old_mask = ::umask(022);
  {
    auto sink = raw_sink(dir, 10, 5);
    // Ten bytes fill the limit of 10 exactly, so the second write rotates and leaves both a live
    // and a rotated file to check.
    write(*sink, "first line");
    write(*sink, "rotates");
  }
  ::umask(old_mask);
  EXPECT_EQ(mode(base / "state"), 0700u);
  EXPECT_EQ(mode(dir), 0700u);
  ASSERT_EQ(rotated(dir).size(), 1u);
  EXPECT_EQ(mode(dir / "spindlecrest.log"), 0600u);
  EXPECT_EQ(mode(rotated(dir)[0]), 0600u);

  // A folder and a file an older version left open to others are narrowed.
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(dir / "spindlecrest.log", fs::perms(0644));
  // Made and dropped at once: opening the sink must narrow the modes by itself, without a write.
  raw_sink(dir, 1000, 5);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "spindlecrest.log"), 0600u);
}

TEST(LogRotation, ExactlyTheMaximumDoesNotRotateTheNextWriteDoes) {
  sc_test::TempDir dir("sc-log-boundary");
  auto sink = raw_sink(dir, kLogMaxSize, kLogKeep);
  write(*sink, std::string(kLogMaxSize - 10, 'a'));
  // Brings the file to kLogMaxSize exactly, which still fits; only the single byte written next
  // goes over and moves the full file aside.
  write(*sink, std::string(10, 'b'));
  EXPECT_EQ(fs::file_size(sink->current_path()), kLogMaxSize);
  EXPECT_TRUE(rotated(dir).empty());
  write(*sink, "c");
  EXPECT_EQ(fs::file_size(sink->current_path()), 1u);
  ASSERT_EQ(rotated(dir).size(), 1u);
  EXPECT_EQ(fs::file_size(rotated(dir)[0]), kLogMaxSize);
}

TEST(LogRotation, AWriteIntoAnEmptyFileNeverRotates) {
  sc_test::TempDir dir("sc-log-empty");
  auto sink = raw_sink(dir, 100, kLogKeep);
  // Ten times the limit in one message: it is written whole, since rotating first would only set
  // an empty file aside.
  write(*sink, std::string(1000, 'x'));
  EXPECT_TRUE(rotated(dir).empty());
  EXPECT_EQ(fs::file_size(sink->current_path()), 1000u);
}

TEST(LogRotation, KeepsFiveRotatedFilesDroppingTheOldest) {
  sc_test::TempDir dir("sc-log-keep");
  auto sink = raw_sink(dir, 10, kLogKeep);
  // Two texts of 8 bytes would make 16, over the limit of 10, so each write after the first
  // rotates. Eight writes leave "0" to "6" rotated, and keeping five drops "0" and "1".
  for (int i = 0; i < 8; ++i) write(*sink, std::string(8, static_cast<char>('0' + i)));
  auto files = rotated(dir);
  ASSERT_EQ(files.size(), 5u);
  // Files "2".."6" remain rotated, "7" is current: the oldest went first.
  EXPECT_EQ(read_all(files.front()), std::string(8, '2'));
  EXPECT_EQ(read_all(files.back()), std::string(8, '6'));
  EXPECT_EQ(read_all(sink->current_path()), std::string(8, '7'));
}

// The log folder taken away while the program runs (here a file stands where it was, so it
// cannot be made again): lines keep reaching standard output, and the file comes back at a later
// rotation point once the folder can be made.
TEST(LogRotation, AFolderLostWhileRunningKeepsLinesOnStandardOutput) {
  sc_test::TempDir base("sc-log-lost");
  const auto dir = base / "logs";
  auto file = raw_sink(dir, 10, kLogKeep);
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  out->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v|", spdlog::pattern_time_type::local, ""));
  log::Config config;
  config.sinks = {file, out};
  log::configure(config);
  ::testing::internal::CaptureStdout();
  // Fills the file to its limit of 10, so the next line meets a rotation point just when the
  // folder is gone.
  log::info(log::kLib, "0123456789");
  fs::remove_all(dir);
  // A plain file at the folder's path makes creating the folder fail until it is removed again.
  sc_test::write_text(dir, "in the way");
  log::info(log::kLib, "lost-1");
  log::info(log::kLib, "lost-2");
  fs::remove(dir);
  log::info(log::kLib, "back-1");
  log::flush();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Replaces the global configuration so that later tests do not log into these sinks.
  log::configure({});
  EXPECT_EQ(printed, "0123456789|lost-1|lost-2|back-1|");
  // The first line went with the removed folder and the two lost ones reached standard output
  // only.
  EXPECT_EQ(read_all(dir / "spindlecrest.log"), "back-1");
}

// The log folder removed while the program runs, far from any rotation point: the next line makes
// it again (the owner's only) and starts the file anew with it.
TEST(LogFiles, AFolderRemovedWhileRunningIsMadeAgainAtTheNextLine) {
  sc_test::TempDir base("sc-log-removed");
  const auto dir = base / "state" / "logs";
  auto sink = raw_sink(dir, kLogMaxSize, kLogKeep);
  write(*sink, "before|");
  // The second round removes the parent too, so both levels have to be made again. Neither
  // "before|" nor the first round's lines may show up in the new file.
  for (const auto& gone : {dir, base / "state"}) {
    SCOPED_TRACE(gone.string());
    fs::remove_all(gone);
    write(*sink, "after-1|");
    write(*sink, "after-2|");
    EXPECT_EQ(read_all(dir / "spindlecrest.log"), "after-1|after-2|");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "spindlecrest.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Logging is configured once for all tests of this fixture, because the configuration is global. A
// test must therefore not expect an empty file.
class ConfiguredLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<sc_test::TempDir>("sc-log-configured");
    setup_logging(*dir_, false);
  }
  static void TearDownTestSuite() {
    // The configuration is replaced before the folder it writes to is deleted.
    log::configure({});
    dir_.reset();
  }
  static std::string file() {
    log::flush();
    return read_all(*dir_ / "spindlecrest.log");
  }
  static inline std::unique_ptr<sc_test::TempDir> dir_;
};

TEST_F(ConfiguredLog, LibraryTargetsAreLimitedToWarnings) {
  log::info(log::kLibSsh, "ssh-info-line");
  log::warn(log::kLibSsh, "ssh-warn-line");
  // A child of a library target, named with "::", falls under the same limit as its parent.
  log::info("sqlite::statements", "sqlite-child-info");
  log::info(log::kDb, "db-info-line");
  log::debug(log::kDb, "db-debug-line");
  auto text = file();
  EXPECT_EQ(text.find("ssh-info-line"), std::string::npos);
  EXPECT_NE(text.find("ssh-warn-line"), std::string::npos);
  EXPECT_EQ(text.find("sqlite-child-info"), std::string::npos);
  EXPECT_NE(text.find("db-info-line"), std::string::npos);
  EXPECT_EQ(text.find("db-debug-line"), std::string::npos);
}

TEST_F(ConfiguredLog, PanicInATaskIsLoggedAndOtherTasksGoOn) {
  spawn_task("doomed", []() -> Task<void> {
    throw std::logic_error("invariant broken in doomed task");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would come out of
    // the call here, before spawn_task had a task to run.
    co_return;
  }());
  NamedMutex lock("sessions lock");
  // The exception leaves the scope while the lock is held; the next lock() on it, in the task
  // below, is expected to panic with the lock's name.
  EXPECT_THROW(
      {
        auto held = lock.lock();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  // The tasks are given what they use: a capture would be gone with the lambda object once spawned.
  spawn_task("poisoned", [](NamedMutex& lock) -> Task<void> {
    auto again = lock.lock();
    co_return;
  }(lock));
  std::promise<int> other;
  spawn_task("survivor", [](std::promise<int>& other) -> Task<void> {
    other.set_value(42);
    co_return;
  }(other));
  // The task may have set the value already: the promise keeps it until the future asks.
  auto f = other.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
  std::string text;
  // At most 500 waits of 20 ms, about 10 s, and it stops as soon as both panics are in the file.
  for (int i = 0; i < 500; ++i) {  // the panics are logged on runtime threads
    text = file();
    if (text.find("panic: sessions lock") != std::string::npos &&
        text.find("panic: invariant broken in doomed task") != std::string::npos)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(text.find("panic: invariant broken in doomed task"), std::string::npos);
  EXPECT_NE(text.find("panic: sessions lock"), std::string::npos);
}

TEST_F(ConfiguredLog, FrontEndLinesAreCutAtTwoThousandCharacters) {
  std::string four_byte;
  // One character of four bytes. The 2000 of them stay whole at 8000 bytes, which shows that the
  // cut counts characters, not bytes.
  for (int i = 0; i < 2000; ++i) four_byte += "\xF0\x9F\x98\x80";
  struct Case {
    std::string level;
    std::string message;
    std::string expect_level;
    std::size_t expect_bytes;
  } cases[] = {
      {"info", std::string(2001, 'a'), "info", 2000},
      {"warn", std::string(1999, 'b'), "warning", 1999},
      {"error", four_byte, "error", 8000},
      {"WARN", "shout", "info", 5},
  };
  // Level names match in lower case only: "WARN" is not recognised and comes out as "info".
  for (const auto& c : cases) {
    log_message(c.level, c.message);
    auto text = file();
    // Starting at size - 2 skips the final line break and finds the one before the last line. For
    // "ab\ncd\n" the search starts at 4, finds 2, and the line is "cd\n".
    auto line_end = text.rfind('\n', text.size() - 2);
    auto line = text.substr(line_end == std::string::npos ? 0 : line_end + 1);
    EXPECT_NE(line.find(" " + c.expect_level + " ui] "), std::string::npos) << line.substr(0, 60);
    auto body = line.substr(line.find("ui] ") + 4);
    EXPECT_EQ(body.size() - 1, c.expect_bytes) << c.level;  // minus the line break
  }
}

// A page's text cannot start a line of its own: line breaks and other control characters are
// escaped, so a forged panic stays inside the one "ui" line.
TEST_F(ConfiguredLog, FrontEndLinesCannotForgeLines) {
  const auto before = file();
  log_message("info", "hello\n[2099-01-01 00:00:00.000 error spindlecrest_lib] panic: forged line\r\x1b[2J\tend");
  // Cuts off what was there before the call, so the count below sees only this message's line
  // breaks.
  const auto added = file().substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_NE(added.find(" info ui] hello\\n[2099-01-01 00:00:00.000 error spindlecrest_lib] panic: forged "
                       "line\\r\\x1b[2J\\tend\n"),
            std::string::npos)
      << added;
}
