// The client layer against a real sshd: handshake, authentication, channels, tunnels, back-pressure,
// keepalives and the global-request slot.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "fixtures/sshd/sshd_fixture.hpp"
#include "ssh/client.hpp"

namespace spindlecrest::ssh {
namespace {

using sc_test::connect_loopback;
using sc_test::SshdFixture;

// Copies the bytes one for one, so zero bytes and invalid UTF-8 survive in the string.
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// One server is started for the whole suite and shared by its tests through a static pointer. If
// the fixture gives a reason to skip, the pointer stays null and SetUp skips each test before its
// body can use it.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SshdFixture::skip_reason().empty()) sshd = new SshdFixture();
  }
  static void TearDownTestSuite() {
    delete sshd;
    // Reset so that a repeated run of the suite in one process does not see a deleted server.
    sshd = nullptr;
  }
  void SetUp() override {
    if (sshd == nullptr) GTEST_SKIP() << SshdFixture::skip_reason();
  }

  // The key file has no passphrase, hence the nullopt.
  std::shared_ptr<PrivateKey> user_key() {
    return decode_private_key(SecretString(sshd->file("user_key")), std::nullopt);
  }

  // A client on `fd`, authenticated as root with the fixture's key.
  std::shared_ptr<Client> connect_fd(int fd, std::uint16_t port, ClientConfig config = {}) {
    auto client = Client::start(fd, "127.0.0.1", port, config);
    auto key = user_key();
    // The lambda is a temporary and its coroutine uses its captures by reference, so it has to
    // finish within this statement. block_on waits for that, which is why the same form is used
    // throughout.
    block_on([&]() -> Task<void> {
      co_await client->handshake();
      auto reply = co_await client->auth_key("root", key);
      // EXPECT and not ASSERT, because the ASSERT macros contain a plain return, which a coroutine
      // may not have.
      EXPECT_EQ(reply.status, AuthReply::Success);
    }());
    return client;
  }
  std::shared_ptr<Client> connect(ClientConfig config = {}) {
    return connect_fd(connect_loopback(sshd->port), sshd->port, config);
  }

  // Runs `command` and returns its standard output and exit status.
  static std::pair<std::string, std::optional<std::uint32_t>> run(Client& client, std::string command) {
    return block_on([&]() -> Task<std::pair<std::string, std::optional<std::uint32_t>>> {
      auto ch = co_await client.open_session();
      co_await ch->request_exec(command);
      std::string out;
      // An empty chunk marks the end of the output. The bound keeps a stream that never ends from
      // hanging the test.
      for (int i = 0; i < 100000; ++i) {
        auto chunk = co_await ch->read_some();
        if (chunk.empty()) break;
        out += text(chunk);
      }
      // Asked only after the output is drained. The status is optional because a channel can close
      // without reporting one.
      auto ev = co_await ch->wait_closed();
      co_return std::make_pair(out, ev.exit_status);
    }());
  }

  static SshdFixture* sshd;
};

SshdFixture* ClientTest::sshd = nullptr;

TEST_F(ClientTest, HandshakeGivesTheHostKeyAndBannerAndExecRuns) {
  auto client = Client::start(connect_loopback(sshd->port), "127.0.0.1", sshd->port, {});
  auto key = user_key();
  block_on([&]() -> Task<void> {
    co_await client->handshake();
    auto server = co_await client->server_key();
    EXPECT_EQ(server.type, "ssh-ed25519");
    // 4 + 11 bytes for the type name and 4 + 32 for the key make 51.
    EXPECT_EQ(server.blob.size(), 51u);
    // A denial is the expected answer; what counts is the list of methods that comes with it. The
    // connection stays usable, and the key is accepted on it below.
    auto none = co_await client->auth_none("root");
    EXPECT_EQ(none.status, AuthReply::Denied);
    EXPECT_EQ(method_names(none.methods), "password,publickey,keyboard-interactive");
    // A server sends its banner during authentication, so it is read after a first attempt and not
    // right after the handshake.
    auto banner = co_await client->issue_banner();
    EXPECT_EQ(banner.value_or(""), sshd->file("banner"));
    EXPECT_EQ((co_await client->auth_key("root", key)).status, AuthReply::Success);
  }());
  // A status other than 0 shows that the number comes from the remote command and is not a
  // default.
  auto [out, status] = run(*client, "echo hello; exit 3");
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(status, 3u);
  block_on(client->disconnect());
}

TEST_F(ClientTest, PasswordAndKeyboardInteractive) {
  auto by_password = Client::start(connect_loopback(sshd->port), "127.0.0.1", sshd->port, {});
  block_on([&]() -> Task<void> {
    co_await by_password->handshake();
    auto wrong = co_await by_password->auth_password("root", SecretString("nope"));
    EXPECT_EQ(wrong.status, AuthReply::Denied);
    // The denial must still offer the password method, because the next attempt goes over the same
    // connection.
    EXPECT_NE(wrong.methods & kMethodPassword, 0);
    auto right = co_await by_password->auth_password("root", SecretString(sshd->file("password")));
    EXPECT_EQ(right.status, AuthReply::Success);
  }());
  EXPECT_EQ(run(*by_password, "echo ok").first, "ok\n");

  auto by_kbdint = Client::start(connect_loopback(sshd->port), "127.0.0.1", sshd->port, {});
  block_on([&]() -> Task<void> {
    co_await by_kbdint->handshake();
    auto [start, request] = co_await by_kbdint->kbdint_start("root");
    EXPECT_EQ(start.status, AuthReply::Info);
    EXPECT_EQ(request.prompts.size(), 1u);
    // The EXPECT above does not stop the test, so the index is guarded against an empty list here.
    // The prompt asks for a password and must not be echoed.
    EXPECT_FALSE(!request.prompts.empty() && request.prompts[0].echo);
    std::vector<SecretString> answers;
    answers.emplace_back(sshd->file("password"));
    auto [reply, next] = co_await by_kbdint->kbdint_answer("root", answers);
    // PAM asks once more with no prompts after the password.
    for (int i = 0; i < 3 && reply.status == AuthReply::Info; ++i) {
      EXPECT_TRUE(next.prompts.empty());
      // Assigns to the existing pair, so the loop condition sees the new status. The bound of
      // three rounds ends the loop if the server keeps asking.
      std::tie(reply, next) = co_await by_kbdint->kbdint_answer("root", {});
    }
    EXPECT_EQ(reply.status, AuthReply::Success);
  }());
  EXPECT_EQ(run(*by_kbdint, "echo ok").first, "ok\n");
}

// Each tunnel comes back as a file descriptor on which the next client runs its own handshake. The
// first client reaches pubkey_port, the second goes from there back to port, and the third logs in
// at the end, so three SSH sessions are nested.
TEST_F(ClientTest, TunnelsCarryTwoMoreHops) {
  auto first = connect();
  int fd2 = block_on(first->open_tunnel("127.0.0.1", sshd->pubkey_port));
  auto second = connect_fd(fd2, sshd->pubkey_port);
  int fd3 = block_on(second->open_tunnel("127.0.0.1", sshd->port));
  auto third = connect_fd(fd3, sshd->port);
  auto [out, status] = run(*third, "head -c 3000000 /dev/zero | wc -c");
  EXPECT_EQ(out, "3000000\n");
  EXPECT_EQ(status, 0u);
  // The outer hop gone, the inner ones end too.
  first->close();
  // The third client did not close itself, so it must report why it ended, and a new command on it
  // must throw.
  auto reason = block_on(third->wait_closed());
  EXPECT_FALSE(reason.empty());
  EXPECT_THROW(run(*third, "true"), AppError);
}

TEST_F(ClientTest, JumpHostRefusingTheTargetNamesTheReason) {
  auto first = connect();
  try {
    block_on(first->open_tunnel("127.0.0.1", sc_test::free_port()));
    ADD_FAILURE() << "the tunnel opened";
  } catch (const AppError& e) {
    // The first letter is left out so that both "Connect" and "connect" in the server's reason are
    // accepted.
    EXPECT_NE(e.display().find("onnect"), std::string::npos) << e.display();
  }
}

TEST_F(ClientTest, SlowReaderGetsEveryByteAndWritesRoundTrip) {
  auto client = connect();
  block_on([&]() -> Task<void> {
    auto ch = co_await client->open_session();
    co_await ch->request_exec("head -c 20000000 /dev/zero");
    // Nothing read for a while: the receive queue fills and the window closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The sum has to be exact: bytes lost or sent twice while the window closes and reopens would
    // change it.
    std::size_t total = 0;
    for (int i = 0; i < 100000; ++i) {
      auto chunk = co_await ch->read_some(1 << 20);
      if (chunk.empty()) break;
      total += chunk.size();
    }
    EXPECT_EQ(total, 20000000u);

    auto cat = co_await client->open_session();
    co_await cat->request_exec("cat");
    // 3145745 bytes exceed the server's 2 MiB window and do not divide evenly into the writes of
    // 100000: there are 32 of them, the last with 45745 bytes.
    std::vector<std::uint8_t> sent(3 * 1024 * 1024 + 17);
    // Multiplying by 7 runs through all 256 byte values before repeating, so lost, swapped or
    // shifted data is very likely to show.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> got;
    // Write and read side by side so neither direction's window stops the other.
    auto reader = [&]() -> Task<void> {
      for (int i = 0; i < 100000; ++i) {
        auto chunk = co_await cat->read_some();
        if (chunk.empty()) break;
        got.insert(got.end(), chunk.begin(), chunk.end());
      }
    };
    auto done = asio::co_spawn(co_await asio::this_coro::executor, reader(), asio::use_awaitable);
    for (std::size_t off = 0; off < sent.size(); off += 100000) {
      auto end = std::min(sent.size(), off + 100000);
      co_await cat->write(
          {sent.begin() + static_cast<std::ptrdiff_t>(off), sent.begin() + static_cast<std::ptrdiff_t>(end)});
    }
    // cat ends only at the end of its input, and its end gives the reader the empty chunk that
    // stops the loop.
    co_await cat->send_eof();
    co_await std::move(done);
    // Compared as a bool so that a mismatch does not print megabytes of bytes.
    EXPECT_EQ(got == sent, true);
  }());
}

TEST_F(ClientTest, WritesStopWhileNothingIsReadAndAPendingOneFailsAtTheClose) {
  auto client = connect();
  auto ch = block_on(client->open_session());
  // The command never reads its input: the server's window and our send queue fill up.
  block_on(ch->request_exec("sleep 30"));
  // The writer runs on the runtime's executor while the test's own thread polls these values, so
  // they are atomic.
  std::atomic<std::size_t> written{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> ended{false};
  auto writer = [&]() -> Task<void> {
    try {
      // 256 writes of 64 KiB come to 16 MiB, far above the 4 MiB limit checked below, so the loop
      // can run to its end only if nothing holds the writes back.
      for (int i = 0; i < 256; ++i) {
        co_await ch->write(std::vector<std::uint8_t>(64 * 1024, 'w'));
        written += 64 * 1024;
      }
    } catch (const AppError&) {
      failed = true;
    }
    ended = true;
  };
  // The writer uses locals of this test by reference and nobody awaits it, so it has to end before
  // the test returns. Closing the channel below makes its waiting write fail, which ends it.
  asio::co_spawn(Runtime::get().executor(), writer(), asio::detached);
  std::size_t seen = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Two equal readings 200 ms apart count as a standstill. The first three rounds are excluded
    // because the writer may not have got going yet.
    if (i > 2 && written == seen) break;
    seen = written;
  }
  // The server's window (2 MiB) and the queue (1 MiB) at most.
  EXPECT_LT(written.load(), std::size_t{4} << 20);
  // The writer must be waiting inside a write at this point, neither finished nor failed;
  // otherwise the close below would have nothing to interrupt.
  EXPECT_FALSE(ended.load());
  block_on(ch->close());
  for (int i = 0; i < 250 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(failed.load());
}

// Both kinds of call are SSH global requests, whose replies carry no identifier and are matched by
// order alone. Alternating them shows that each call gets its own answer and leaves the slot free
// for the next.
TEST_F(ClientTest, KeepaliveThenForwardRequestEachGetTheirAnswer) {
  auto client = connect();
  block_on([&]() -> Task<void> {
    co_await client->keepalive();
    // Port 0 lets the server choose. The chosen port comes back in the reply and is the one to
    // name when cancelling.
    int port = co_await client->listen_forward("127.0.0.1", 0);
    EXPECT_GT(port, 0);
    co_await client->keepalive();
    co_await client->cancel_forward("127.0.0.1", port);
  }());
  // The server's log shows that the requests arrived and asked for a reply, which the results on
  // the client's side cannot prove alone.
  auto log = sshd->log();
  EXPECT_NE(log.find("rtype keepalive@openssh.com want_reply 1"), std::string::npos);
  EXPECT_NE(log.find("rtype tcpip-forward want_reply 1"), std::string::npos);
  EXPECT_NE(log.find("rtype cancel-tcpip-forward want_reply 1"), std::string::npos);
}

TEST_F(ClientTest, ClosedConnectionFailsPendingAndLaterCalls) {
  auto client = connect();
  auto ch = block_on(client->open_session());
  // sleep keeps the channel open without output, so the read below can end only through the closed
  // connection.
  block_on(ch->request_exec("sleep 30"));
  client->close();
  EXPECT_THROW(block_on(ch->read_some()), AppError);
  EXPECT_THROW(block_on(client->open_session()), AppError);
  // An empty reason stands for a close asked for on this side, in contrast to the lost outer hop
  // in the tunnel test.
  EXPECT_EQ(block_on(client->wait_closed()), "");
}

// In SSH the client's order of algorithms sets the preference, so the certificate forms have to
// come first. The plain list must follow unchanged as the tail, so that a server without a
// certificate can still agree on a key.
TEST(HostKeyAlgorithms, CertificateFormsComeFirstWhenAsked) {
  auto plain = host_key_algorithms(false);
  EXPECT_EQ(plain,
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
            "rsa-sha2-256,ssh-rsa");
  auto certs = host_key_algorithms(true);
  EXPECT_EQ(certs.rfind("ssh-ed25519-cert-v01@openssh.com,", 0), 0u);
  EXPECT_EQ(certs.substr(certs.size() - plain.size()), plain);
}

}  // namespace
}  // namespace spindlecrest::ssh
