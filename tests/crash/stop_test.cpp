// SIGTERM while a long import writes: the import's caller gets its answer, the host ends cleanly,
// and what the answer says is what the next start finds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "host_process.hpp"

namespace fs = std::filesystem;
using sc_test::Client;
using sc_test::HostProcess;
using sc_test::HostReply;
using spindlecrest::Json;

namespace {

// True once another connection holds the file's write lock (the import's transaction).
bool write_lock_taken(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return (rc & 0xff) == SQLITE_BUSY;
}

std::string ssh_config(int hosts) {
  std::string text;
  for (int i = 0; i < hosts; ++i) {
    text += "Host stop-" + std::to_string(i) + "\n  HostName s" + std::to_string(i) + ".test\n  User u\n";
  }
  return text;
}

}  // namespace

TEST(Stop, ATermSignalDuringAnImportLetsItAnswer) {
  const fs::path binary = sc_test::test_host_binary();
  const fs::path home = sc_test::new_home_root("stop");
  const fs::path library = sc_test::library_of(home);
  constexpr int kHosts = 1000;

  auto host = std::make_unique<HostProcess>(binary, home);
  Client client(host->url(), host->token());
  ASSERT_TRUE(client.call("setup_identity", {{"password", "correct horse battery"}}).ok);
  const HostReply preview = client.call("preview_import", {{"source", "ssh_config"}, {"content", ssh_config(kHosts)}});
  ASSERT_TRUE(preview.ok) << preview.body.dump();
  const Json candidates = preview.body.at("candidates");
  ASSERT_EQ(candidates.size(), static_cast<std::size_t>(kHosts));

  auto import = std::async(std::launch::async, [&] {
    Client importer(host->url(), host->token());
    return importer.call("apply_import", {{"request", {{"candidates", candidates}}}});
  });
  // The signal comes while the import holds the write lock (or, at worst, once it has answered).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!write_lock_taken(library) && import.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
  const int status = host->terminate();
  const HostReply answer = import.get();
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(answer.reached) << "the import got no answer";
  // Had the import come in only after the signal, it is refused as such; then nothing of it lands.
  if (answer.ok) {
    EXPECT_EQ(answer.body.at("created").get<int>(), kHosts);
  } else {
    EXPECT_EQ(answer.body, Json("the program is stopping"));
  }

  host = std::make_unique<HostProcess>(binary, home);
  Client after(host->url(), host->token());
  ASSERT_TRUE(after.call("unlock", {{"password", "correct horse battery"}}).ok);
  const HostReply listed = after.call("list_connections", Json::object());
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.body.size(), answer.ok ? static_cast<std::size_t>(kHosts) : 0u);
  host.reset();
  if (!HasFailure()) fs::remove_all(home);
}
