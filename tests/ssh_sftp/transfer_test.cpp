// Transfers through start_transfer against sftp-server: contents, events, refusals, cancels and
// replaced files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "ssh/sftp/transfer.hpp"
#include "ssh_sftp/sftp_fixture.hpp"
#include "ssh_sftp/timed_channel.hpp"

namespace spindlecrest::ssh::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Body = sc_test::FaultStream::Body;
using sc_test::read_file;
using sc_test::write_file;

// Runs whole uploads and downloads against a server child on the same machine, so the tests can
// check both ends of a transfer directly on disk. The fixture's transfer() starts one, waits for
// its final message and returns all of them, and the tests compare their type, text and timing. It
// creates a plain client on first use and keeps it for later calls, unless a test has already put
// a faulty one in its place. Large contents come from a seeded generator, eight bytes at a time,
// and so are the same on each run.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

class TransferTest : public sc_test::SftpFixture {
 protected:
  void SetUp() override {
    SftpFixture::SetUp();
    // GTEST_SKIP returns only from the base SetUp, so the skip has to be checked again here.
    if (IsSkipped()) return;
    fs::create_directory(dir / "local");
    fs::create_directory(dir / "remote");
  }

  // Runs one transfer to its end; its messages.
  std::vector<sc_test::TimedChannel::Message> transfer(TransferDirection direction, const fs::path& remote,
                                                       const fs::path& local, bool overwrite,
                                                       bool cancel_at_once = false) {
    if (!client) client = start_plain();
    auto channel = std::make_shared<sc_test::TimedChannel>();
    // Taken before the start, so the delays measured from it can't come out shorter than the
    // transfer's own.
    started = std::chrono::steady_clock::now();
    auto c = client;
    ClientSource source = [c]() -> Task<std::shared_ptr<SftpClient>> { co_return c; };
    auto id = start_transfer(registry, source, {direction, remote.string(), local.string(), overwrite}, channel);
    // Sent without waiting for any message, so the cancel arrives as early as a caller can manage.
    if (cancel_at_once) cancel_transfer(*registry, id);
    auto messages = channel->wait_final();
    // The entry has to be gone by the time the final message arrives, not some time after it.
    EXPECT_TRUE(registry->entries.lock()->empty());
    // Cancelling a finished transfer changes nothing.
    cancel_transfer(*registry, id);
    return messages;
  }
  // Needs at least one message, since back() on an empty vector is undefined.
  static Json final_of(const std::vector<sc_test::TimedChannel::Message>& m) { return m.back().json; }
  // Searches the local and remote folders alike, as both lie under `dir`.
  std::vector<std::string> parts_left() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().extension() == ".part") out.push_back(e.path().string());
    }
    return out;
  }

  std::shared_ptr<TransferRegistry> registry = std::make_shared<TransferRegistry>();
  // When the last transfer() began.
  std::chrono::steady_clock::time_point started;
};

TEST_F(TransferTest, LargeFileBothWaysKeepsItsBytes) {
  auto data = random_bytes(64 << 20, 1);
  write_file(dir / "local/big", data);
  auto up = transfer(TransferDirection::Upload, dir / "remote/big", dir / "local/big", false);
  auto up_started = started;
  // Comparing the dumped text pins down the fields, their order and the absence of others; 64 <<
  // 20 is 67108864.
  EXPECT_EQ(final_of(up).dump(), R"({"type":"done","transferred":67108864})");
  EXPECT_TRUE(read_file(dir / "remote/big") == data);
  auto down = transfer(TransferDirection::Download, dir / "remote/big", dir / "local/back", false);
  auto down_started = started;
  EXPECT_EQ(final_of(down).dump(), R"({"type":"done","transferred":67108864})");
  EXPECT_TRUE(read_file(dir / "local/back") == data);
  // Each list is paired with its own start time, because the second transfer() overwrote
  // `started`. The pointers avoid copying the lists.
  for (auto [events, began] : {std::pair{&up, up_started}, std::pair{&down, down_started}}) {
    std::uint64_t last = 0;
    // Stops before the last message, which is the "done" checked above.
    for (std::size_t i = 0; i + 1 < events->size(); ++i) {
      const auto& m = (*events)[i];
      EXPECT_EQ(m.json["type"], "progress");
      EXPECT_EQ(m.json["total"], 64u << 20);
      // Strictly greater, starting from 0: an event that reports no bytes or repeats the last
      // count fails.
      EXPECT_GT(m.json["transferred"].get<std::uint64_t>(), last);
      last = m.json["transferred"].get<std::uint64_t>();
      // Arrival only adds delay to the sender's spacing, so the n-th event comes no sooner than
      // n intervals after the start, however late the one before it arrived.
      EXPECT_GE(m.at - began, static_cast<int>(i + 1) * 100ms) << "progress event " << i;
    }
  }
}

TEST_F(TransferTest, EmptyFileSendsOnlyDone) {
  write_file(dir / "local/empty", "");
  auto up = transfer(TransferDirection::Upload, dir / "remote/empty", dir / "local/empty", false);
  // Exactly one message, so a progress event for a total of 0 bytes would fail here.
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(final_of(up).dump(), R"({"type":"done","transferred":0})");
  auto down = transfer(TransferDirection::Download, dir / "remote/empty", dir / "local/empty2", false);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(final_of(down).dump(), R"({"type":"done","transferred":0})");
  // Having no bytes to copy must not mean that no file is made.
  EXPECT_TRUE(fs::exists(dir / "remote/empty"));
  EXPECT_TRUE(fs::exists(dir / "local/empty2"));
}

TEST_F(TransferTest, RefusalsLeaveEverythingAsItWas) {
  write_file(dir / "local/mine", "local");
  write_file(dir / "remote/theirs", "remote");
  fs::create_directory(dir / "local/folder");
  fs::create_directory(dir / "remote/folder");
  struct Case {
    TransferDirection direction;
    fs::path remote, local;
    std::string message;
  };
  // A missing local path gives "io error: " and no path, a missing remote one names the path. The
  // cases share the folders, and "new" is a target on each side more than once, so a refused case
  // that left a file behind would disturb a later one.
  const Case cases[] = {
      {TransferDirection::Download, dir / "remote/theirs", dir / "local/mine",
       (dir / "local/mine").string() + " already exists"},
      {TransferDirection::Upload, dir / "remote/theirs", dir / "local/mine",
       (dir / "remote/theirs").string() + " already exists"},
      {TransferDirection::Upload, dir / "remote/new", dir / "local/folder",
       "Folders can't be uploaded yet; select the files inside it"},
      {TransferDirection::Download, dir / "remote/folder", dir / "local/new",
       "Folders can't be downloaded yet; select the files inside it"},
      {TransferDirection::Download, dir / "remote/theirs", dir / "local/missing/x",
       "io error: No such file or directory"},
      {TransferDirection::Download, dir / "remote/none", dir / "local/new",
       "No such file or directory: " + (dir / "remote/none").string()},
      {TransferDirection::Upload, dir / "remote/no/such", dir / "local/mine",
       "No such file or directory: " + (dir / "remote/no/such").string()},
      {TransferDirection::Upload, dir / "remote/new", dir / "local/none", "io error: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto events = transfer(c.direction, c.remote, c.local, false);
    // A refusal has to come before any progress is reported. ASSERT also guards final_of against
    // an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(final_of(events)["type"], "failed");
    EXPECT_EQ(final_of(events)["message"], c.message);
  }
  EXPECT_EQ(read_file(dir / "local/mine"), "local");
  EXPECT_EQ(read_file(dir / "remote/theirs"), "remote");
  EXPECT_FALSE(fs::exists(dir / "remote/new"));
  EXPECT_FALSE(fs::exists(dir / "local/new"));
  EXPECT_FALSE(fs::exists(dir / "local/missing"));
}

TEST_F(TransferTest, OverwriteReplacesWholeAndKeepsModeAndLinks) {
  // Both sides get the same source bytes, so one buffer serves to check the upload and the
  // download.
  auto data = random_bytes(3 << 20, 2);
  write_file(dir / "local/src", data);
  write_file(dir / "remote/src", data);
  for (auto side : {"local", "remote"}) {
    write_file(dir / side / "real", "old contents");
    // 0600 is narrower than the 0644 a new file gets under the common umask of 022, so a
    // replacement that loses the mode shows up.
    fs::permissions(dir / side / "real", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(dir / side / "real", dir / side / "ln");
  }
  // A server that may change owners (this one runs as root) keeps the replaced file's.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Two different ids, neither of them root's 0, so that a lost owner or a swapped pair is
    // noticed.
    ASSERT_EQ(::chown((dir / "remote/real").c_str(), 1234, 5678), 0);
  }
  // The target is the link: the new bytes must land in "real" while "ln" remains a link.
  auto up = transfer(TransferDirection::Upload, dir / "remote/ln", dir / "local/src", true);
  EXPECT_EQ(final_of(up)["type"], "done");
  auto down = transfer(TransferDirection::Download, dir / "remote/src", dir / "local/ln", true);
  EXPECT_EQ(final_of(down)["type"], "done");
  for (auto side : {"local", "remote"}) {
    EXPECT_TRUE(fs::is_symlink(dir / side / "ln")) << side;
    EXPECT_TRUE(read_file(dir / side / "real") == data) << side;
    // Zeroed first, so a failing stat leaves mode 0 and the check below fails instead of reading
    // leftover memory.
    struct stat st {};
    ::stat((dir / side / "real").c_str(), &st);
    // The mask drops the file type bits and keeps the permission and set-id bits: 0100600 becomes
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << side;
  }
  if (root) {
    struct stat st {};
    ::stat((dir / "remote/real").c_str(), &st);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  // No ".part" file may outlive a finished replacement on either side.
  EXPECT_TRUE(parts_left().empty());
}

TEST_F(TransferTest, CancelKeepsExistingFilesAndRemovesNewOnes) {
  auto data = random_bytes(16 << 20, 3);
  write_file(dir / "local/src", data);
  write_file(dir / "remote/src", data);
  for (auto side : {"local", "remote"}) write_file(dir / side / "had", "the user's file");
  struct Case {
    // `target` repeats whichever of the two paths is written to, so the checks need not look at
    // the direction.
    TransferDirection direction;
    fs::path remote, local, target;
    bool existed;
  };
  const Case cases[] = {
      {TransferDirection::Upload, dir / "remote/had", dir / "local/src", dir / "remote/had", true},
      {TransferDirection::Download, dir / "remote/src", dir / "local/had", dir / "local/had", true},
      {TransferDirection::Upload, dir / "remote/fresh", dir / "local/src", dir / "remote/fresh", false},
      {TransferDirection::Download, dir / "remote/src", dir / "local/fresh", dir / "local/fresh", false},
  };
  for (const auto& c : cases) {
    // Overwriting is allowed in each case; otherwise the existing targets would be refused as
    // "already exists" before the cancel could matter.
    auto events = transfer(c.direction, c.remote, c.local, true, true);
    EXPECT_EQ(final_of(events).dump(), R"({"type":"cancelled"})") << c.target;
    if (c.existed) {
      EXPECT_EQ(read_file(c.target), "the user's file");
    } else {
      // A file that wasn't there before must not remain, not even in part.
      EXPECT_FALSE(fs::exists(c.target)) << c.target;
    }
  }
  EXPECT_TRUE(parts_left().empty());
}

TEST_F(TransferTest, ClientClosedMidCopyFailsAsIo) {
  auto data = random_bytes(32 << 20, 4);
  write_file(dir / "remote/src", data);
  write_file(dir / "local/src", data);
  for (auto direction : {TransferDirection::Download, TransferDirection::Upload}) {
    sc_test::FaultStream* fault = nullptr;
    // Set before transfer() is called, which then uses this client and makes no plain one.
    client = start_faulty(fault);
    // After a few pieces the server hears nothing more; then the client is closed.
    std::atomic<int> seen{0};
    // The first byte is the packet type. Only reads and writes are counted and held back, so other
    // requests such as opening a file still get through.
    fault->on_request = [&](const Body& b) {
      if (b[0] != kRead && b[0] != kWrite) return true;
      // Counts first and compares after: the 40th request gives 40 and is sent, the 41st gives 41
      // and is dropped, as are those after it.
      return ++seen <= 40;
    };
    // Needs its own thread, because transfer() blocks this one until the final message.
    std::thread closer([&] {
      // A count of 41 shows that a request has been held back, so the copy is under way when the
      // client closes. The wait ends after 2000 x 5 ms, ten seconds, at the latest.
      for (int i = 0; i < 2000 && seen < 41; ++i) std::this_thread::sleep_for(5ms);
      client->close();
    });
    bool down = direction == TransferDirection::Download;
    auto events = down ? transfer(direction, dir / "remote/src", dir / "local/partial", false)
                       : transfer(direction, dir / "remote/partial", dir / "local/src", false);
    // The thread uses `client` and `seen`, so it must end before the one is reset and the other
    // goes out of scope.
    closer.join();
    EXPECT_EQ(final_of(events).dump(), R"({"type":"failed","message":"io error: the SFTP channel is closed"})");
    // The local partial file is gone; a remote one cannot be removed over a closed client.
    EXPECT_FALSE(fs::exists(dir / "local/partial"));
    // Gives up the fixture's hold on this client while `seen`, which its request hook refers to,
    // still exists.
    client.reset();
  }
}

}  // namespace
}  // namespace spindlecrest::ssh::sftp
