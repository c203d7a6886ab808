// The identity key file's new name reaches the disk (an fsync of its folder) before the keychain
// entry it replaces is deleted. fsync is taken over for this binary to watch the folders synced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "identity_fixture.hpp"
#include "security/identity_setup.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::vector<std::string>* g_events = nullptr;

void record(std::string event) {
  std::lock_guard lock(g_mutex);
  if (g_events != nullptr) g_events->push_back(std::move(event));
}

// A folder synced: its path and whether the key file and its temporary were there at that moment.
void record_sync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  char path[PATH_MAX];
  const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  if (n <= 0) return;
  const fs::path dir(std::string(path, static_cast<std::size_t>(n)));
  std::error_code ec;
  record("sync " + dir.string() + (fs::exists(dir / "identity.key", ec) ? " key" : "") +
         (fs::exists(dir / "identity.key.tmp", ec) ? " tmp" : ""));
}

struct RecordingKeychain : MemoryKeychain {
  void remove(const std::string& entry) override {
    record("delete " + entry);
    MemoryKeychain::remove(entry);
  }
};

struct DurableKeyFile : sc_test::IdentityFixture {
  std::vector<std::string> events;
  void watch() {
    std::lock_guard lock(g_mutex);
    g_events = &events;
  }
  void TearDown() override {
    {
      std::lock_guard lock(g_mutex);
      g_events = nullptr;
    }
    IdentityFixture::TearDown();
  }
};

}  // namespace

extern "C" int fsync(int fd) {
  record_sync(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

TEST_F(DurableKeyFile, TheFolderIsSyncedAfterTheRenameAndBeforeTheKeychainEntryGoes) {
  keychain = std::make_shared<RecordingKeychain>();
  ASSERT_EQ(start(), IdentityStatus::unlocked());  // the key in the keychain
  const auto entry = "identity:" + state->vault->vault_identity()->user_id;
  watch();
  block_on(set_master_password(*state, std::nullopt, SecretString("first password")));
  const auto synced = "sync " + fs::canonical(dir.path).string() + " key";
  const auto deleted = "delete " + entry;
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  ASSERT_LT(at(synced), static_cast<long>(events.size())) << ::testing::PrintToString(events);
  ASSERT_LT(at(deleted), static_cast<long>(events.size())) << ::testing::PrintToString(events);
  EXPECT_LT(at(synced), at(deleted)) << ::testing::PrintToString(events);
}
