// The SFTP client of a session over a real SSH channel to the fixture's sshd (internal-sftp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>

#include "core/app_error.hpp"
#include "fixtures/sshd/sshd_fixture.hpp"
#include "ssh/client.hpp"
#include "ssh/sftp/remote_files.hpp"
#include "ssh/sftp/session_sftp.hpp"
#include "ssh/sftp/transfer.hpp"
#include "ssh_sftp/sftp_fixture.hpp"
#include "ssh_sftp/timed_channel.hpp"

namespace spindlecrest::ssh::sftp {
namespace {

namespace fs = std::filesystem;
using sc_test::connect_loopback;
using sc_test::SshdFixture;

// Exercises one session's SFTP slot over a live SSH connection: concurrent first uses share one
// channel, a refused subsystem leaves the slot usable, and transfers fail once the connection
// closes. One server runs for the whole suite, while each test logs in with its own client and
// starts with its own empty slot. sftp_session fills the slot, taking the SSH client from a
// callable, and the tests use the SFTP client it returns directly or wrap it as a transfer's
// source. Teardown closes the slot's side first and the SSH client under it afterwards.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class SessionSftpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With a skip reason the pointer stays null, which is what SetUp and TearDown go by.
    if (SshdFixture::skip_reason().empty()) sshd = new SshdFixture();
  }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  void SetUp() override {
    if (sshd == nullptr) GTEST_SKIP() << SshdFixture::skip_reason();
    client = Client::start(connect_loopback(sshd->port), "127.0.0.1", sshd->port, {});
    auto key = decode_private_key(SecretString(sshd->file("user_key")), std::nullopt);
    block_on([&]() -> Task<void> {
      co_await client->handshake();
      auto reply = co_await client->auth_key("root", key);
      // EXPECT and not ASSERT: a failing ASSERT does a plain return, which a coroutine may not
      // contain.
      EXPECT_EQ(reply.status, AuthReply::Success);
    }());
  }
  void TearDown() override {
    // gtest runs TearDown even after SetUp has skipped, and then there is no client to close.
    if (sshd == nullptr) return;
    block_on(close_sftp(slot));
    client->close();
  }

  std::function<std::shared_ptr<Client>()> handle() {
    // The callable owns a copy of the pointer, so a coroutine on a runtime thread never reads the
    // fixture's member.
    return [c = client] { return c; };
  }
  std::shared_ptr<SftpClient> open(std::string subsystem = "sftp") {
    return block_on(sftp_session(slot, handle(), subsystem));
  }

  static SshdFixture* sshd;
  sc_test::TempDir dir{"sc-sftp-session"};
  std::shared_ptr<Client> client;
  SftpSlot slot;
};

SshdFixture* SessionSftpTest::sshd = nullptr;

// The slot is taken by reference and must outlive the coroutine; the callable and the path are
// taken by value, since the caller's temporaries are gone by the time it runs.
Task<std::shared_ptr<SftpClient>> list_through(SftpSlot& slot, std::function<std::shared_ptr<Client>()> handle,
                                               std::string path) {
  auto sftp = co_await sftp_session(slot, std::move(handle));
  co_await list_remote_folder(sftp, path);
  co_return sftp;
}

TEST_F(SessionSftpTest, ConcurrentFirstUsesOpenOneChannel) {
  // The log belongs to the whole suite and may hold sessions of earlier tests, so only the growth
  // from here counts.
  auto before = count(sshd->log(), "Starting session: subsystem 'sftp'");
  // Both are spawned before either result is awaited, so the second can ask while the first is
  // still opening the channel.
  auto a = asio::co_spawn(Runtime::get().io(), list_through(slot, handle(), dir.path.string()), asio::use_future);
  auto b = asio::co_spawn(Runtime::get().io(), list_through(slot, handle(), dir.path.string()), asio::use_future);
  auto first = a.get();
  EXPECT_EQ(first, b.get());
  EXPECT_EQ(open(), first);
  // The server's log line may trail the reply, so this polls for up to 100 x 10 ms, one second.
  for (int i = 0; i < 100 && count(sshd->log(), "Starting session: subsystem 'sftp'") == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count(sshd->log(), "Starting session: subsystem 'sftp'") - before, 1u);
}

TEST_F(SessionSftpTest, RefusedSubsystemSaysSoAndTheNextUseTriesAgain) {
  try {
    open("no-such-subsystem");
    FAIL() << "opened";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Ssh);
    // rfind with position 0 can match only at the start, so this is a prefix check; the reason in
    // the brackets is left open.
    EXPECT_EQ(e.display().rfind("The server doesn't offer SFTP (", 0), 0u) << e.display();
    EXPECT_EQ(e.display().back(), ')');
  }
  // A failed open must leave the slot empty, or the next use would be handed a dead client.
  EXPECT_EQ(slot.client, nullptr);
  auto sftp = open();
  EXPECT_EQ(block_on(sftp->realpath(dir.path.string())), dir.path.string());
}

TEST_F(SessionSftpTest, TransfersThroughTheChannelAndFailWhenTheConnectionGoes) {
  std::string data(24 << 20, '\0');
  std::mt19937 rng(5);
  for (auto& c : data) c = static_cast<char>(rng());
  sc_test::write_file(dir / "src", data);
  auto registry = std::make_shared<TransferRegistry>();
  auto sftp = open();
  ClientSource source = [sftp]() -> Task<std::shared_ptr<SftpClient>> { co_return sftp; };
  auto run = [&](TransferDirection d, fs::path remote, fs::path local) {
    auto channel = std::make_shared<sc_test::TimedChannel>();
    start_transfer(registry, source, {d, remote.string(), local.string(), false}, channel);
    return channel->wait_final().back().json;
  };
  EXPECT_EQ(run(TransferDirection::Upload, dir / "up", dir / "src")["type"], "done");
  EXPECT_EQ(run(TransferDirection::Download, dir / "up", dir / "down")["type"], "done");
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 24 MiB of bytes.
  EXPECT_TRUE(sc_test::read_file(dir / "down") == data);

  // The connection ends under a running download.
  auto channel = std::make_shared<sc_test::TimedChannel>();
  std::atomic<bool> closed{false};
  auto c = client;
  channel->on_message = [&closed, c](const Json& m) {
    // exchange returns the old value, so only the first progress message closes the connection.
    if (m["type"] == "progress" && !closed.exchange(true)) c->close();
  };
  // Closing on the first progress event: a slow local side makes sure one comes.
  std::string more(96 << 20, 'x');
  sc_test::write_file(dir / "bigger", more);
  start_transfer(registry, source,
                 {TransferDirection::Download, (dir / "bigger").string(), (dir / "lost").string(), false}, channel);
  auto final_event = channel->wait_final().back().json;
  // Without a progress message nothing closed the connection, and the checks below would judge an
  // undisturbed download.
  ASSERT_TRUE(closed) << "no progress event came before " << final_event.dump();
  EXPECT_EQ(final_event["type"], "failed");
  EXPECT_EQ(final_event["message"].get<std::string>().rfind("io error: ", 0), 0u) << final_event.dump();
  EXPECT_FALSE(fs::exists(dir / "lost"));
  auto later =
      sc_test::failure<AppError>([&]() -> Task<void> { co_await list_remote_folder(sftp, dir.path.string()); });
  EXPECT_EQ(later.display(), "the SFTP channel is closed");
}

}  // namespace
}  // namespace spindlecrest::ssh::sftp
