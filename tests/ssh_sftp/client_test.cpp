// The SFTP client against OpenSSH's sftp-server over a pipe pair, plain and with faults injected.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <boost/asio/steady_timer.hpp>

#include "core/runtime.hpp"
#include "ssh/sftp/client.hpp"
#include "ssh/sftp/file.hpp"
#include "ssh_sftp/sftp_fixture.hpp"

namespace spindlecrest::ssh::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Body = sc_test::FaultStream::Body;
using sc_test::failure;
using sc_test::write_file;

using SftpClientTest = sc_test::SftpFixture;

// Rewrites a status reply (its id kept) to Failure "disk on fire".
void disk_on_fire(Body& b) {
  // A body starts with the type byte and the four-byte request id. Keeping these five bytes lets
  // the client still match the reply to its request.
  Body out(b.begin(), b.begin() + 5);
  PacketWriter w(0);
  // finish() puts four length bytes and the type byte before the fields. Those five are skipped
  // below, so the type 0 given to the writer never reaches the client.
  auto tail = std::move(w.u32(kFailure).string("disk on fire").string("")).finish();
  out.insert(out.end(), tail.begin() + 5, tail.end());
  b = out;
}

TEST_F(SftpClientTest, HandshakeTakesTheServersLimitsAndExtensions) {
  client = start_plain();
  EXPECT_EQ(client->read_chunk(), kMaxChunk);
  EXPECT_EQ(client->write_chunk(), kMaxChunk);
  EXPECT_TRUE(client->has_posix_rename());
  EXPECT_TRUE(client->has_fsync());
  // The server runs in dir, so "." resolves to it. The expected path is canonical because dir
  // itself may lead through a symbolic link.
  EXPECT_EQ(block_on(client->realpath(".")), fs::canonical(dir).string());
}

TEST_F(SftpClientTest, RequestsAndTheirStatusFailures) {
  client = start_plain();
  auto d = dir.string();
  block_on(client->mkdir(d + "/sub"));
  write_file(dir / "sub/a", "hello");
  auto attrs = block_on(client->stat(d + "/sub/a"));
  EXPECT_EQ(attrs.size, 5u);
  EXPECT_TRUE(attrs.is_regular());
  auto names = block_on(client->read_dir(d + "/sub"));
  // The server may list a folder in any order, so the names are compared as a set. read_dir()
  // passes "." and ".." on as the server sends them.
  std::set<std::string> seen;
  for (auto& n : names) seen.insert(n.name);
  EXPECT_EQ(seen, (std::set<std::string>{".", "..", "a"}));
  block_on(client->rename(d + "/sub/a", d + "/sub/b"));
  EXPECT_TRUE(fs::exists(dir / "sub/b"));
  // The file has to go first: rmdir takes only an empty folder.
  block_on(client->remove(d + "/sub/b"));
  block_on(client->rmdir(d + "/sub"));
  EXPECT_FALSE(fs::exists(dir / "sub"));

  auto missing = failure([&] { return client->stat(d + "/nothing"); });
  EXPECT_EQ(missing.kind(), SftpError::Status);
  EXPECT_EQ(missing.code(), kNoSuchFile);
  auto refused = failure([&] { return client->mkdir(d + "/no/parent"); });
  EXPECT_EQ(refused.code(), kNoSuchFile);
}

TEST_F(SftpClientTest, StalledRequestTimesOutAndOthersGoOn) {
  sc_test::FaultStream* fault = nullptr;
  client = start_faulty(fault);
  client->set_timeout(300ms);
  // Returning false keeps a request from the server, so an lstat never gets an answer while other
  // requests pass.
  fault->on_request = [](const Body& b) { return b[0] != kLstat; };
  auto e = failure([&] { return client->lstat(dir.string()); });
  EXPECT_EQ(e.kind(), SftpError::Timeout);
  // The timeout ends only the request that stalled. A stat on the same client is still answered.
  EXPECT_TRUE(block_on(client->stat(dir.string())).is_dir());
}

TEST_F(SftpClientTest, HandshakeTimesOutWhenTheServerNeverAnswers) {
  auto stream = std::make_unique<sc_test::FaultStream>(std::make_unique<sc_test::SftpServerStream>(dir));
  // The hook is set before start(), because the handshake runs inside it and INIT is the first
  // packet sent.
  stream->on_request = [](const Body& b) { return b[0] != kInit; };
  try {
    start(std::move(stream), 300ms);
    FAIL() << "started";
  } catch (const SftpError& e) {
    EXPECT_EQ(e.kind(), SftpError::Timeout);
  }
}

TEST_F(SftpClientTest, StatusMessagesAndMissingAttributesAsSent) {
  sc_test::FaultStream* fault = nullptr;
  client = start_faulty(fault);
  // Every status becomes Failure with the message "disk on fire"; attributes come without flags.
  fault->on_reply = [](Body& b) {
    if (b[0] == kStatus) {
      disk_on_fire(b);
    } else if (b[0] == kAttrs) {
      // Type and id stay, and the four bytes added are a flags word of zero, which says that no
      // attribute follows.
      b.resize(5);
      b.insert(b.end(), {0, 0, 0, 0});
    }
  };
  auto e = failure([&] { return client->stat(dir.string() + "/nothing"); });
  EXPECT_EQ(e.code(), kFailure);
  EXPECT_EQ(e.message(), "disk on fire");
  // what() puts the name of the code before the server's text, while message() is the text alone.
  EXPECT_EQ(std::string(e.what()), "Failure: disk on fire");
  // The folder exists, so this reply is an ATTRS packet and takes the other branch of the hook.
  // Size and permissions must come back absent, not as zero.
  auto attrs = block_on(client->stat(dir.string()));
  EXPECT_FALSE(attrs.permissions.has_value());
  EXPECT_FALSE(attrs.size.has_value());
}

TEST_F(SftpClientTest, ShortReadsAreAskedAgainAndReassembled) {
  sc_test::FaultStream* fault = nullptr;
  client = start_faulty(fault);
  // Every DATA reply keeps only its first third.
  fault->on_reply = [](Body& b) {
    // In a DATA body the type is byte 0, the id bytes 1 to 4, the data length bytes 5 to 8, and
    // the data starts at 9.
    if (b[0] != kData) return;
    std::uint32_t n = sc_test::FaultStream::be32(&b[5]);
    // At least one byte is kept, since 2 / 3 would round down to an empty piece. A reply of 300
    // bytes keeps 100, and the body becomes 109 bytes long.
    std::uint32_t keep = std::max<std::uint32_t>(1, n / 3);
    sc_test::FaultStream::put32(&b[5], keep);
    b.resize(9 + keep);
  };
  // The 17 extra bytes leave a last piece smaller than the sizes asked for. The fixed seed gives
  // the same content on each run, and random bytes show up pieces put together in the wrong order.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  write_file(dir / "big", data);
  // Both ways of reading: copied pieces of a bounded size, and the replies as they came.
  for (bool as_pieces : {false, true}) {
    std::string got = block_on([&]() -> Task<std::string> {
      auto f = co_await SftpFile::open(client, dir.string() + "/big", kOpenRead);
      std::string out;
      // An empty result marks the end of the file. The bound on the loop turns a client that never
      // reports the end into a failed comparison instead of a hang.
      for (int i = 0; i < 100000; ++i) {
        if (as_pieces) {
          auto pieces = co_await f->read_pieces(1 << 20);
          if (pieces.empty()) break;
          for (const auto& p : pieces) out.append(p.bytes().begin(), p.bytes().end());
        } else {
          auto piece = co_await f->read(256 * 1024);
          if (piece.empty()) break;
          out.append(piece.begin(), piece.end());
        }
      }
      co_await f->shutdown();
      co_return out;
    }());
    EXPECT_TRUE(got == data) << as_pieces << ": " << got.size() << " bytes instead of " << data.size();
  }
}

TEST_F(SftpClientTest, AFailedWriteInAFullWindowFailsInOrder) {
  sc_test::FaultStream* fault = nullptr;
  client = start_faulty(fault);
  // The third write's acknowledgement says Failure; the ones after it are fine.
  std::atomic<int> statuses{0};
  fault->on_reply = [&](Body& b) {
    // Only status replies count, because && skips the increment for other types. The open is
    // answered with a handle, so the third status belongs to the third write. The counter passes 3
    // once, so just one reply is changed.
    if (b[0] == kStatus && ++statuses == 3) disk_on_fire(b);
  };
  // This is enough data for several writes to be outstanding when the third one fails.
  std::vector<std::uint8_t> data(3 * SftpFile::kWriteWindow, 0x42);
  auto outcome = block_on([&]() -> Task<std::string> {
    auto f = co_await SftpFile::open(client, dir.string() + "/out", kOpenWrite | kOpenCreate);
    std::string seen;
    try {
      // The failure may come out of write(), when it has to take acknowledgements to go on, or
      // only out of flush(). Both are inside the try for that reason.
      co_await f->write(data);
      co_await f->flush();
      seen = "no failure";
    } catch (const SftpError& e) {
      seen = e.message();
    }
    // The acknowledgements still outstanding are taken without a second wait on any of them.
    co_await f->shutdown();
    co_return seen;
  }());
  EXPECT_EQ(outcome, "disk on fire");
}

TEST_F(SftpClientTest, CutStatusRepliesFailTheFileAsProtocolErrors) {
  sc_test::FaultStream* fault = nullptr;
  client = start_faulty(fault);
  write_file(dir / "small", "abc");
  // The file is opened before the hook is set, so that only the requests after it meet cut
  // replies.
  auto f = block_on(SftpFile::open(client, dir.string() + "/small", kOpenRead | kOpenWrite));
  // From here every status reply holds half a code.
  fault->on_reply = [](Body& b) {
    // Seven bytes are the type, the whole id and two of the code's four bytes. The reply can still
    // be matched to its request, so the error belongs to that request and the client stays open.
    if (b[0] == kStatus) b.resize(7);
  };
  const std::uint8_t bytes[] = {'x', 'y'};
  auto written = failure([&]() -> Task<void> {
    co_await f->write(bytes);
    co_await f->flush();
  });
  EXPECT_EQ(written.kind(), SftpError::Protocol) << written.what();
  // A read past the end gets the cut EOF.
  auto read = failure([&]() -> Task<void> {
    // The first reads may still return the file's few bytes. The end of the file, and with it a
    // status reply, comes with a later one.
    for (int i = 0; i < 3; ++i) co_await f->read(1024);
  });
  EXPECT_EQ(read.kind(), SftpError::Protocol) << read.what();
  EXPECT_FALSE(client->closed());
}

// The client and path are taken by value, because the coroutine goes on after the caller's
// temporaries are gone. The counter is a reference, so the caller has to keep it alive until the
// task is done.
Task<void> stat_counts(std::shared_ptr<SftpClient> client, std::string path, std::uint64_t size,
                       std::atomic<int>& right) {
  auto a = co_await client->stat(path);
  if (a.size == size) ++right;
}

TEST_F(SftpClientTest, ManyTasksShareTheClient) {
  client = start_plain();
  // File i holds i bytes, from 0 to 31. A reply handed to the wrong task therefore shows as a
  // wrong size.
  for (int i = 0; i < 32; ++i) write_file(dir / std::to_string(i), std::string(static_cast<std::size_t>(i), 'x'));
  std::atomic<int> right{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 32; ++i) {
    // co_spawn starts each task without waiting for it, so many requests can be under way on the
    // one client.
    done.push_back(asio::co_spawn(Runtime::get().io(),
                                  stat_counts(client, (dir / std::to_string(i)).string(), i, right), asio::use_future));
  }
  // get() waits for the task and rethrows its error. After this loop no task uses the counter any
  // more.
  for (auto& d : done) d.get();
  EXPECT_EQ(right.load(), 32);
}

TEST_F(SftpClientTest, ReadsAndWritesPastFourGiB) {
  client = start_plain();
  // This is 4 GiB plus 1 MiB, or 4296015872, which does not fit in 32 bits. An offset cut to 32
  // bits would land at 1 MiB, where the file holds only zeros.
  const std::uint64_t at = (4ull << 30) + (1 << 20);
  auto path = dir / "sparse";
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    // The file is made 1 MiB longer than the offset without writing the gap, so it takes little
    // room on disk.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(at + (1 << 20))), 0);
    ASSERT_EQ(::pwrite(fd, "marker", 6, static_cast<off_t>(at)), 6);
    ::close(fd);
  }
  auto got = block_on([&]() -> Task<std::string> {
    auto handle = co_await client->open(path.string(), kOpenRead | kOpenWrite);
    SftpFile f(client, handle, at);
    auto piece = co_await f.read(6);
    co_await f.shutdown();
    // The first shutdown has given up the first handle, so the write opens the file anew.
    SftpFile w(client, co_await client->open(path.string(), kOpenWrite), at + 100);
    std::string text = "beyond";
    co_await w.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    // The file is read back locally below, so the write's outstanding acknowledgements have to be
    // in first.
    co_await w.shutdown();
    co_return std::string(piece.begin(), piece.end());
  }());
  EXPECT_EQ(got, "marker");
  char back[6];
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(::pread(fd, back, 6, static_cast<off_t>(at + 100)), 6);
  ::close(fd);
  EXPECT_EQ(std::string(back, 6), "beyond");
  // The write lies inside the file, so the size is still what ftruncate set.
  EXPECT_EQ(block_on(client->stat(path.string())).size, at + (1 << 20));
}

// Canned server bytes: a version packet, then whatever the test puts after it.
class ScriptStream : public ByteStream {
 public:
  explicit ScriptStream(std::vector<std::uint8_t> after) : after_(std::move(after)) {}
  // The version after INIT, the rest after the next request, then the end.
  Task<std::vector<std::uint8_t>> read_some(std::size_t) override {
    asio::steady_timer t(Runtime::get().executor());
    // Step n waits until more than n packets have been written, so each reply follows its request.
    // The 500 rounds of 5 ms limit the wait to about 2.5 seconds.
    for (int i = 0; i < 500 && !closed_ && written_ <= step_; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // An empty vector is the end of the stream, given on close and also when no request came in
    // time.
    if (closed_ || written_ <= step_) co_return std::vector<std::uint8_t>{};
    if (step_++ == 0) co_return PacketWriter(kVersion).u32(3).finish();
    if (step_ == 2) co_return after_;
    co_return std::vector<std::uint8_t>{};
  }
  // The bytes are dropped. Only the number of writes matters, because it releases the next step of
  // read_some().
  Task<void> write(std::vector<std::uint8_t>) override {
    ++written_;
    co_return;
  }
  Task<void> close() override {
    closed_ = true;
    co_return;
  }

 private:
  std::vector<std::uint8_t> after_;
  std::atomic<int> step_{0}, written_{0};
  std::atomic<bool> closed_{false};
};

TEST_F(SftpClientTest, OversizedOrBrokenReplyEndsTheClient) {
  // Each reply starts with its four-byte length. The first announces 0x01400000, which is 20971520
  // bytes. The second has a body of three bytes, where the type and id alone need five.
  const std::vector<std::uint8_t> replies[] = {
      {0x01, 0x40, 0x00, 0x00, kData},                // 20 MiB announced
      {0x00, 0x00, 0x00, 0x03, kStatus, 0x00, 0x00},  // no room for the id
  };
  for (const auto& after : replies) {
    // Each reply ends its client, so every case starts a new one.
    auto c = start(std::make_unique<ScriptStream>(after));
    auto e = failure([&] { return c->stat("/"); });
    EXPECT_EQ(e.kind(), SftpError::Protocol) << e.what();
    EXPECT_TRUE(c->closed());
    // The first request reports the broken reply itself. Later ones find the client closed.
    auto later = failure([&] { return c->stat("/"); });
    EXPECT_EQ(later.kind(), SftpError::Closed);
  }
}

TEST_F(SftpClientTest, ClosedClientFailsEveryRequest) {
  client = start_plain();
  client->close();
  auto e = failure([&] { return client->stat("/"); });
  EXPECT_EQ(e.kind(), SftpError::Closed);
  EXPECT_EQ(std::string(e.what()), "the SFTP channel is closed");
}

}  // namespace
}  // namespace spindlecrest::ssh::sftp
