// A library file damaged while the test host was stopped: the next start refuses it with the
// damage text, writes nothing into it, keeps a copy of it as found and logs the damage once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "host_process.hpp"

namespace fs = std::filesystem;
using sc_test::Client;
using sc_test::HostProcess;

namespace {

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives -1 when the statement fails or has no row. A NULL, such as MAX over no rows, reads as 0.
std::int64_t number(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::int64_t out = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    out = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Overwrites the last leaf page of the table or index picked by `where` (on dbstat's `name`).
void damage_leaf(const fs::path& file, const std::string& where) {
  // `where` is pasted inside IN (...), so it may be a quoted name or a subselect giving several
  // names. A table that fits in one page has its root as its leaf, so small tables are found too.
  const auto page = number(file, "SELECT MAX(pageno) FROM dbstat WHERE pagetype = 'leaf' AND name IN (" + where + ")");
  const auto size = number(file, "PRAGMA page_size");
  // Stops at -1 and 0, which mean no leaf was found, and at page 1, which begins with SQLite's
  // file header.
  ASSERT_GT(page, 1);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1: page 7 of a file with 4096-byte pages starts at 6 * 4096 = 24576.
  // Opening with in and out together keeps the other pages, where out alone would empty the file.
  f.seekp((page - 1) * size);
  const std::string junk(static_cast<std::size_t>(size), '\xa5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

std::size_t count_in(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(LibraryDamage, ADamagedFileIsRefusedAtStartAndKeptAsFound) {
  const fs::path binary = sc_test::test_host_binary();
  const fs::path root = sc_test::new_home_root("damage");

  // A library of a few hundred connections, stopped cleanly so that the file holds everything.
  {
    const fs::path home = root / "sound";
    HostProcess host(binary, home);
    Client client(host.url(), host.token());
    ASSERT_TRUE(client.call("setup_identity", {{"password", "correct horse battery"}}).ok);
    for (int i = 0; i < 300; ++i) {
      const auto a = client.call("create_connection", {{"input",
                                                        {{"name", "host " + std::to_string(i)},
                                                         {"host", "h" + std::to_string(i) + ".test"},
                                                         {"notes", std::string(200, 'n')}}}});
      ASSERT_TRUE(a.ok) << a.body.dump();
    }
    ASSERT_EQ(host.terminate(), 0);
  }

  struct Case {
    const char* name;
    const char* pages;
  } cases[] = {
      {"connections", "'connections'"},
      {"operations_log", "'operations_log'"},
      {"an index of connections", "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'connections'"},
      {"users", "'users'"},
  };
  // Each case damages its own copy of the sound data folder, so one case's damage can't show in
  // another. The case name is also the folder's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = root / c.name;
    fs::create_directories(home);
    fs::copy(root / "sound" / "data", home / "data", fs::copy_options::recursive);
    damage_leaf(sc_test::library_of(home), c.pages);
    // Taken after the damage and before the first start: the library and its kept copy must both
    // equal these bytes after two refused starts.
    const std::string as_found = bytes_of(sc_test::library_of(home));

    // The second start meets the same damage with a copy already there, which shows whether a
    // repeated start adds another.
    for (int start = 1; start <= 2; ++start) {
      const auto outcome = sc_test::start_and_end(binary, home);
      EXPECT_FALSE(outcome.ready) << "the host started on a damaged file";
      // Status 1 is the host's own exit: start_and_end gives -1 for a killed host, and the child
      // ends with 127 when exec fails.
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_NE(outcome.output.find("error while building Spindlecrest: Db(\"The library file is damaged (" +
                                    (sc_test::library_of(home)).string() + ")"),
                std::string::npos)
          << outcome.output;
    }
    EXPECT_EQ(bytes_of(sc_test::library_of(home)), as_found) << "the damaged file was written";
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(sc_test::library_of(home).parent_path())) {
      if (e.path().filename().string().starts_with("spindlecrest-damaged-")) copies.push_back(e.path());
    }
    // Has to end the test on failure, since copies[0] is read next.
    ASSERT_EQ(copies.size(), 1u) << "one copy, kept once for the same damage";
    EXPECT_EQ(bytes_of(copies[0]), as_found);
    const std::string log = bytes_of(home / "state" / "com.spindlecrest.app" / "logs" / "spindlecrest.log");
    EXPECT_EQ(count_in(log, "; it takes no more writes;"), 2u) << "one line per start";
  }
  if (!HasFailure()) fs::remove_all(root);
}
