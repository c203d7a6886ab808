// A damaged database file: found at open or by any later statement, it is never written again,
// its bytes as found are kept in a copy beside it, and the damage is logged once.
#include <gtest/gtest.h>

#include <fstream>

#include "db/database.hpp"
#include "db/health.hpp"
#include "db_fixture.hpp"

using namespace spindlecrest;
using namespace spindlecrest::db;
using sc_test::LogCapture;
using sc_test::MigratedDb;
using sc_test::read_text;

namespace {

Connection raw(const std::filesystem::path& file) { return Connection({file}); }

// A table of a few pages, so that one of its leaves can be damaged alone.
void fill(const std::filesystem::path& file) {
  auto c = raw(file);
  c.execute_script(
      "CREATE TABLE filler (id INTEGER PRIMARY KEY, body TEXT);"
      "CREATE INDEX filler_body ON filler (body);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO filler (body) SELECT printf('row %04d %.100c', i, 'x') FROM n;");
}

// Overwrites one page of the file with bytes no page starts with.
void damage_page(const std::filesystem::path& file, std::int64_t page) {
  std::int64_t size = 0;
  {
    auto c = raw(file);
    size = c.query("PRAGMA page_size")[0].get<std::int64_t>(0);
  }
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page - 1) * size);
  const std::string junk(static_cast<std::size_t>(size), '\xa5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// The page of `name` (a table or an index): its last leaf.
std::int64_t leaf_of(const std::filesystem::path& file, const std::string& name) {
  auto c = raw(file);
  return c.query("SELECT MAX(pageno) FROM dbstat WHERE name = ? AND pagetype = 'leaf'", name)[0].get<std::int64_t>(0);
}

std::vector<std::filesystem::path> copies(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    const auto name = e.path().filename().string();
    if (name.starts_with("spindlecrest-damaged-") && name.ends_with(".db")) out.push_back(e.path());
  }
  return out;
}

std::size_t damage_lines(LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& t : logs.texts(log::kDb)) n += t.find("is damaged") != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace

// Damage found at open: the open is refused, the file is left byte for byte, a copy holds it as
// found, and a second start reuses that copy.
TEST(DamagedFile, FoundAtOpenIsRefusedAndKeptAsFound) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  } cases[] = {
      {"a leaf of a table", [](const auto& f) { damage_page(f, leaf_of(f, "filler")); }},
      {"a leaf of an index", [](const auto& f) { damage_page(f, leaf_of(f, "filler_body")); }},
      {"the schema page", [](const auto& f) { damage_page(f, 1); }},
      {"cut to half", [](const auto& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigratedDb d("damaged");
    block_on(d.pool->close());
    d.pool.reset();
    fill(d.file);
    c.damage(d.file);
    const std::string as_found = read_text(d.file);
    LogCapture logs;
    for (int start = 1; start <= 2; ++start) {
      try {
        block_on(open_database(d.file));
        ADD_FAILURE() << "a damaged file opened";
      } catch (const OpenRefused& e) {
        EXPECT_EQ(e.refusal(), Refusal::Damaged);
        EXPECT_EQ(e.kind(), ErrorKind::Db);
        EXPECT_NE(e.text().find("The library file is damaged (" + d.file.string() + ")"), std::string::npos)
            << e.text();
      }
      EXPECT_EQ(read_text(d.file), as_found);
      const auto kept = copies(d.file);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(read_text(kept[0]), as_found);
      EXPECT_EQ(damage_lines(logs), static_cast<std::size_t>(start));
    }
  }
}

// Damage that a statement meets while the program runs: from then on every write is refused
// with the damage text (one statement, a transaction, a transaction already writing), reads of
// sound pages go on, the file is not changed any more and the damage is logged once.
TEST(DamagedFile, FoundWhileRunningStopsEveryWrite) {
  sc_test::TempDir dir("sc-db-running");
  const auto file = dir / kDatabaseFile;
  block_on(block_on(open_database(file))->close());
  fill(file);
  auto options = default_pool_options(file);
  // Every hand-out opens the file afresh, so no page cached before the damage hides it.
  options.max_lifetime = std::chrono::milliseconds(0);
  auto pool = block_on(open_database(options, carried_migrations()));
  auto early = block_on(pool->begin());
  block_on(early.execute("UPDATE teams SET name = 'Written before' WHERE is_personal = 1"));

  LogCapture logs;
  damage_page(file, leaf_of(file, "filler"));
  const std::string as_found = read_text(file);
  for (int i = 0; i < 3; ++i) {
    try {
      block_on(pool->query("SELECT sum(length(body)) FROM filler NOT INDEXED"));
      ADD_FAILURE() << "a damaged page was read";
    } catch (const AppError& e) {
      EXPECT_NE(e.text().find("The library file is damaged"), std::string::npos) << e.text();
    }
  }
  ASSERT_TRUE(pool->health().damaged());
  EXPECT_EQ(damage_lines(logs), 1u);

  auto refused = [](auto&& write) {
    try {
      write();
      return std::string("written");
    } catch (const AppError& e) {
      return e.text().substr(0, std::string("The library file is damaged").size());
    }
  };
  const std::string damaged = "The library file is damaged";
  EXPECT_EQ(refused([&] { block_on(pool->execute("UPDATE teams SET name = 'After' WHERE is_personal = 1")); }),
            damaged);
  EXPECT_EQ(refused([&] { block_on(pool->begin()); }), damaged);
  EXPECT_EQ(refused([&] { block_on(pool->with([](Connection& c) { c.execute("DELETE FROM smart_views"); })); }),
            damaged);
  EXPECT_EQ(refused([&] { block_on(early.commit()); }), damaged);
  EXPECT_EQ(*block_on(pool->scalar<std::string>("SELECT name FROM teams WHERE is_personal = 1")), "Personal");
  EXPECT_EQ(*block_on(pool->scalar<std::int64_t>("SELECT count(*) FROM smart_views")), 1);
  block_on(checkpoint_and_close(*pool));
  pool.reset();

  EXPECT_EQ(read_text(file), as_found);
  const auto kept = copies(file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), as_found);
  EXPECT_EQ(damage_lines(logs), 1u);
}

// A file marked by a newer build, in either of the two marks, is refused and left as it was.
TEST(NewerBuildFile, IsRefusedUnchanged) {
  struct Case {
    const char* name;
    const char* mark;
    const char* error;
  } cases[] = {
      {"format mark", "PRAGMA user_version = 99",
       "the file is marked as version 99 of the library, this build knows up to "},
      {"migration record",
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (99, 'future', 1, zeroblob(48), 1)",
       "migration 99 was previously applied but is missing in the resolved migrations"},
  };
  const auto known = carried_migrations().back().version;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigratedDb d("newer");
    block_on(d.pool->close());
    d.pool.reset();
    raw(d.file).execute(c.mark);
    const std::string before = read_text(d.file);
    try {
      block_on(open_database(d.file));
      ADD_FAILURE() << "a newer build's file opened";
    } catch (const OpenRefused& e) {
      EXPECT_EQ(e.refusal(), Refusal::NewerBuild);
      EXPECT_EQ(e.kind(), ErrorKind::Migrate);
      EXPECT_TRUE(e.text().starts_with(c.error)) << e.text();
    }
    EXPECT_EQ(read_text(d.file), before);
  }
  // This build marks what it opened with its own last migration.
  MigratedDb d("mark");
  EXPECT_EQ(*block_on(d.pool->scalar<std::int64_t>("PRAGMA user_version")), known);
}
