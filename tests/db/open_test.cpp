/*
 * Opens real database files and checks what open_database leaves behind: the schema version, the
 * seeded rows, the connection settings and the history kept in schema_migrations. Tests that alter
 * a file close and reset the pool first, edit through a connection made by raw, and then open
 * again to see whether the history is accepted, corrected or refused. A LogCapture has to exist
 * before the open it observes, and is cleared between opens so that the next one is judged alone.
 * The last test pins the migrations themselves, on whose checksums and numbering the others build.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/hex.hpp"
#include "core/ulid.hpp"
#include "db/database.hpp"
#include "db_fixture.hpp"

using namespace spindlecrest;
using namespace spindlecrest::db;
using sc_test::LogCapture;
using sc_test::MigratedDb;

namespace {

// Dereferences the result unchecked, so the SQL must yield a value. A bare COUNT(*) does, even
// over an empty table.
std::int64_t count(Handle& db, std::string_view sql) { return *block_on(db.scalar<std::int64_t>(sql)); }

// A raw connection to the file, outside any pool.
Connection raw(const std::filesystem::path& file) { return Connection({file}); }

// Turns an open into a comparable string: the error's text without its kind prefix, or "opened" on
// success, which then fails the caller's comparison with a visible word. An AppError of another
// kind still returns its text but fails the check here.
std::string open_error(const std::filesystem::path& file) {
  try {
    auto pool = block_on(open_database(file));
    block_on(pool->close());
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Migrate);
    return e.text();
  }
  return "opened";
}

// Everything in the file that a refused open must leave alone.
std::string dump(const std::filesystem::path& file) {
  // The result is meant for equality only, so the fields run together without separators. The
  // checksum blob is hexed to be readable as text, and the sqlite_master count changes when a
  // table, index or trigger is added or dropped.
  auto c = raw(file);
  std::ostringstream out;
  for (auto& r :
       c.query("SELECT version, success, hex(checksum), execution_time FROM schema_migrations ORDER BY version")) {
    out << r.get<std::int64_t>(0) << r.get<std::int64_t>(1) << r.get<std::string>(2) << r.get<std::int64_t>(3) << ";";
  }
  out << c.query("SELECT COUNT(*) FROM teams")[0].get<std::int64_t>(0);
  out << c.query("SELECT COUNT(*) FROM oplog_outbox")[0].get<std::int64_t>(0);
  out << c.query("SELECT COUNT(*) FROM sqlite_master")[0].get<std::int64_t>(0);
  return out.str();
}

}  // namespace

TEST(OpenDatabase, FreshFileMigratesAndSeedsOnceThenReopensQuietly) {
  LogCapture logs;
  MigratedDb d("fresh");
  // The whole list is compared, so the 17 steps must be summed up in one line, with nothing else
  // logged under that target. A new migration changes this number and the one below.
  EXPECT_EQ(logs.texts(log::kDb), std::vector<std::string>{"database migrated from version 0 to 17"});
  EXPECT_EQ(block_on(migrated_version(d.db())), 17);

  auto team =
      block_on(d.db().query_one("SELECT team_id, name, description, is_personal, key_version, created_by, "
                                "created_at, updated_at FROM teams"));
  EXPECT_EQ(count(d.db(), "SELECT COUNT(*) FROM teams"), 1);
  EXPECT_TRUE(is_ulid(team.get<std::string>(0)));
  EXPECT_EQ(team.get<std::string>(0).size(), 26u);
  EXPECT_EQ(team.get<std::string>(1), "Personal");
  EXPECT_EQ(team.get<std::string>(2), "Your private vault");
  EXPECT_EQ(team.get<std::int64_t>(3), 1);
  EXPECT_EQ(team.get<std::int64_t>(4), 0);
  // The seeded workspace has no creator, so the column is read as an optional and must be empty.
  EXPECT_FALSE(team.get<std::optional<std::string>>(5));
  EXPECT_EQ(team.get<std::int64_t>(6), team.get<std::int64_t>(7));

  auto view = block_on(d.db().query_one("SELECT name, query, position FROM smart_views"));
  EXPECT_EQ(count(d.db(), "SELECT COUNT(*) FROM smart_views"), 1);
  EXPECT_EQ(view.get<std::string>(0), "Untagged");
  EXPECT_EQ(view.get<std::string>(1), "is:untagged");
  EXPECT_EQ(view.get<std::int64_t>(2), 0);

  // Seeding the workspace queues one outbox entry and the smart view queues none. A teams row
  // belongs to itself, so its record id and team id are the same value, and an insert has no old
  // row.
  auto outbox = block_on(d.db().query("SELECT target_table, record_id, team_id, old_row, new_row FROM oplog_outbox"));
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].get<std::string>(0), "teams");
  EXPECT_EQ(outbox[0].get<std::string>(1), team.get<std::string>(0));
  EXPECT_EQ(outbox[0].get<std::string>(2), team.get<std::string>(0));
  EXPECT_TRUE(outbox[0].is_null(3));

  // Close and clear first, so that the empty log below speaks for the second open alone. The
  // unchanged counts then show that the seed was not repeated.
  block_on(d.pool->close());
  logs.clear();
  d.pool = block_on(open_database(d.file));
  EXPECT_TRUE(logs.texts(log::kDb).empty());
  EXPECT_EQ(count(d.db(), "SELECT COUNT(*) FROM teams"), 1);
  EXPECT_EQ(count(d.db(), "SELECT COUNT(*) FROM smart_views"), 1);
  EXPECT_EQ(count(d.db(), "SELECT COUNT(*) FROM oplog_outbox"), 1);
}

// Two openers of one file at the same moment (two programs past the data folder's lock): no
// migration runs twice and the Personal workspace is made once, also when the stored one was
// deleted. An opener may still meet SQLite's busy refusal while the other switches a brand-new
// file to write-ahead logging; the next start then opens it.
TEST(OpenDatabase, TwoOpenersAtOnceLeaveOneSchemaAndOnePersonalWorkspace) {
  // The deletion is a flag on a row that stays in the table. Both openers then find a migrated
  // file without a live Personal workspace and must agree on a single replacement.
  for (bool personal_deleted : {false, true}) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(::testing::Message() << (personal_deleted ? "deleted Personal, " : "fresh, ") << "round " << round);
      sc_test::TempDir dir("sc-db-twice");
      const auto file = dir / "spindlecrest.db";
      if (personal_deleted) {
        auto pool = block_on(open_database(file));
        block_on(pool->execute("UPDATE teams SET is_deleted = 1"));
        block_on(pool->close());
      }
      // A starting gate: both threads block on the shared future until set_value, so their opens
      // overlap as closely as possible. The 50 rounds give the race many chances to show.
      std::promise<void> go;
      std::shared_future<void> start = go.get_future().share();
      auto open = [&] {
        start.wait();
        try {
          auto pool = block_on(open_database(file));
          block_on(pool->close());
          return std::string("opened");
        } catch (const AppError& e) {
          return e.display();
        }
      };
      // The async policy forces a thread of its own for each opener. A deferred task would run
      // inside get(), one after the other, and nothing would race.
      auto a = std::async(std::launch::async, open);
      auto b = std::async(std::launch::async, open);
      go.set_value();
      for (const auto& outcome : {a.get(), b.get()}) {
        EXPECT_TRUE(outcome == "opened" || outcome == "database error: database is locked") << outcome;
      }
      // This open has no rival, so it must succeed whatever the two before it reported, and it
      // finishes any work they left.
      auto pool = block_on(open_database(file));
      EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM schema_migrations WHERE success = 1"),
                static_cast<std::int64_t>(carried_migrations().size()));
      EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM teams WHERE is_personal = 1 AND is_deleted = 0"), 1);
      // A replacement workspace brings its own smart view while the deleted one's view stays: 1
      // from the first open plus 1 from the replacement makes 2.
      EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM smart_views"), personal_deleted ? 2 : 1);
      block_on(pool->close());
      // Stops at the first bad round, since further rounds would only repeat the failure; the
      // trace above names the round.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(OpenDatabase, ConnectionSettingsAndOwnerOnlyFiles) {
  MigratedDb d("settings");
  // Write-ahead logging is recorded in the file, but the three settings after it belong to a
  // connection, so they are read through the pool to show that its connections are set up.
  EXPECT_EQ(*block_on(d.db().scalar<std::string>("PRAGMA journal_mode")), "wal");
  EXPECT_EQ(*block_on(d.db().scalar<std::int64_t>("PRAGMA foreign_keys")), 1);
  EXPECT_EQ(*block_on(d.db().scalar<std::int64_t>("PRAGMA synchronous")), 1);  // NORMAL
  EXPECT_EQ(*block_on(d.db().scalar<std::int64_t>("PRAGMA busy_timeout")), 5000);
  // The struct keyword is needed because stat is also the name of the function called below. The
  // 0777 mask drops the file type bits and leaves the permissions.
  struct stat st {};
  ASSERT_EQ(::stat(d.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto row = block_on(d.db().query_one(
      "SELECT version, description, success, length(checksum), execution_time FROM schema_migrations WHERE version = 4"));
  EXPECT_EQ(row.get<std::string>(1), "forwards and cert authorities");
  EXPECT_EQ(row.get<std::int64_t>(2), 1);
  // A SHA-384 digest is 48 bytes long.
  EXPECT_EQ(row.get<std::int64_t>(3), 48);
  EXPECT_GT(row.get<std::int64_t>(4), 0);
}

TEST(OpenDatabase, AFileThatCannotBeCreatedIsADatabaseError) {
  try {
    // Nothing can be created under /proc, not even by root, so the open fails whoever runs the
    // test.
    block_on(open_database("/proc/no-such-dir/spindlecrest.db"));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Db);
  }
}

// Each refusal leaves the file exactly as it was.
TEST(OpenDatabase, RefusalsLeaveTheFileUnchanged) {
  // Each case damages one row of the history in a fully migrated file. The short checksum keeps
  // the right first 47 of 48 bytes, so a comparison that stopped at the shorter length would miss
  // it.
  struct Case {
    const char* name;
    const char* tamper;
    const char* error;
  } cases[] = {
      {"applied version 999",
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (999, 'future', 1, zeroblob(48), 1)",
       "migration 999 was previously applied but is missing in the resolved migrations"},
      {"modified", "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 3",
       "migration 3 was previously applied but has been modified"},
      {"partially applied", "UPDATE schema_migrations SET success = 0 WHERE version = 9",
       "migration 9 is partially applied; fix and remove row from `schema_migrations` table"},
      {"short checksum", "UPDATE schema_migrations SET checksum = substr(checksum, 1, 47) WHERE version = 2",
       "migration 2 was previously applied but has been modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigratedDb d("refuse");
    // The pool is gone before the tampering, so the next open has to read the altered history from
    // the file.
    block_on(d.pool->close());
    d.pool.reset();
    raw(d.file).execute(c.tamper);
    // Taken after the tampering, so that the baseline includes it and any difference later comes
    // from the refused open.
    auto before = dump(d.file);
    EXPECT_EQ(open_error(d.file), c.error);
    EXPECT_EQ(dump(d.file), before);
  }
}

TEST(OpenDatabase, ChecksumsOfOtherLineEndingsAreAcceptedOnce) {
  LogCapture logs;
  MigratedDb d("crlf");
  block_on(d.pool->close());
  d.pool.reset();
  {
    auto c = raw(d.file);
    // Versions start at 1 and the vector at 0, so version 5 is entry 4.
    for (std::int64_t v : {2, 5}) {
      std::string crlf;
      for (char ch : carried_migrations()[v - 1].sql) {
        // Puts a carriage return before each line feed: "a\nb" becomes "a\r\nb". The digest of
        // that text is what a build with such line endings would have stored.
        if (ch == '\n') crlf += '\r';
        crlf += ch;
      }
      c.execute("UPDATE schema_migrations SET checksum = ? WHERE version = ?", sha384(crlf), v);
    }
  }
  logs.clear();
  d.pool = block_on(open_database(d.file));
  EXPECT_EQ(logs.texts(log::kDb),
            (std::vector<std::string>{"migration 2 was applied by a build with other line endings; accepting it",
                                      "migration 5 was applied by a build with other line endings; accepting it"}));
  // Accepting also rewrites the stored checksum to the carried one, which is why the next open has
  // nothing left to report.
  auto stored = block_on(d.db().query_one("SELECT checksum FROM schema_migrations WHERE version = 5"));
  EXPECT_EQ(stored.get<Blob>(0), carried_migrations()[4].checksum);

  block_on(d.pool->close());
  logs.clear();
  d.pool = block_on(open_database(d.file));
  EXPECT_TRUE(logs.texts(log::kDb).empty());
}

TEST(OpenDatabase, AFailingMigrationRollsBackAndKeepsTheOnesBefore) {
  sc_test::TempDir dir("sc-db-failing");
  auto file = dir / "spindlecrest.db";
  auto all = carried_migrations();
  std::vector<Migration> set(all.begin(), all.begin() + 2);
  // The first statement succeeds and the second fails. Without a transaction around the migration,
  // table half would stay behind.
  set.push_back(make_migration(3, "broken", "CREATE TABLE half (x INTEGER); INSERT INTO nowhere VALUES (1);"));
  try {
    block_on(open_database(default_pool_options(file), set));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Migrate);
    EXPECT_EQ(e.display(), "migration error: while executing migration 3: no such table: nowhere");
  }
  auto c = raw(file);
  // The two good migrations remain applied, so a later open would continue from version 3.
  EXPECT_EQ(migrated_version(c), 2);
  EXPECT_TRUE(c.query("SELECT 1 FROM sqlite_master WHERE name = 'half'").empty());
}

// The files are frozen once released: any change here breaks every existing database.
TEST(Migrations, CarriedTextsArePinned) {
  // Entry i is the SHA-384 of version i + 1, as 96 lowercase hex digits. A new migration appends a
  // digest here and a description below, and raises the expected size; the present entries stay as
  // they are.
  const char* pinned[] = {
      "b48389c6ab9ca89d98ff35ca38862def5e963be75d11977a92d7d6c380d961453f7da957f791e49953a2577969e5fdfb",
      "55c73b579e41e84d5da87b2f8dfd307d1ba149fb862625c8acc040ec3b6202b2d74b728e394ad83564d497d1158b2e6f",
      "8929b5f792b0f863b7cadc30217cd24e15f0f92ee3aa096a1d4bb5501ecba164e1d76a66b1014bd11a99caaddd41e956",
      "9cbcdd85b65775937b73380bb8abb673fd8db538a000c3776156cd2c04610a6c7134b14e9aa8a8dabb16307302edebf0",
      "c42ed4d5c9524cbf8135c2b54ffb3e8e49c177ebb2f61b270e23a908082e8b736a315c5cd053c19a2df587f0f7be3cad",
      "365ed0e24aeaca281b3fd9e0c7f3291df0d02a92a224ff40f48c9af70d6c48724aff64bde8b09aeb3bbc9b23082bc9b6",
      "c2cddebbca1c00951d908c052f79c1858d48996d69d6e6f0028da2aebf0c911caac1cf01864143156e9e3d79dd56be87",
      "57520c2a64d3e94f89efd19ac10b3ea7a3bdff6537c086c024b250851070968017885f05148d97097d3922e8cc2b720e",
      "53f598cff292aefcdaf0647909bc64050dbd888c832ca2c2837040f86ec4f4910e4d6f797497f9a33fcb0f9cc16052a7",
      "2a78dd8581f2d672e2bf774a613c4ce4a0979783e9d70bdf8c429d7e19cd6d84e8bc9783139f745cd2cda24549c67a65",
      "ab3f32fba578d5fd45386b620325111bb07e5006b1c19381d8f97fd3a85675a0a13d5fdcde3bbe7216964a59db040576",
      "c81baebda54fa13fdb71a26f8b1f3c4ea5063c7e9838b78c5ba9873c734eb706ba7dc45fd4879f5476b574de7f68706f",
      "8d59c6a3001527d34c05906f3c59fb13995119183075e9525807cd97dd22558408206729fcce1e8b0d3844410fe1dfc7",
      "5cd9d27e1a2ddd49a646cd4639fa2e7927703504517433f60afa5b372862a84b669f9d664fe8218976dcd3d628a21975",
      "3507ecbb88b0210480da730309b356d255b400dbfa6349a47839c6709f6202133b4bea7eefe87e600b1ef0ac00fd6934",
      "666bdd212eb52f20111d522e84ce1191262fcf8053a28639d07ca8229f43942243d45c882ed8c74d59e83488c5e04de9",
      "ad751b4815e94d2ec49725b1e33cc262c28bc1ca30b5d2b27ff5944e88a2106c01ec00ef3cd02721dd2c1f24461a7dd9",
  };
  auto& all = carried_migrations();
  // Must stop the test on a mismatch, because the loop indexes pinned by the size of all.
  ASSERT_EQ(all.size(), 17u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Versions run from 1 without gaps, which is what lets other tests find version v at index v -
    // 1.
    EXPECT_EQ(all[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(to_hex(all[i].checksum), pinned[i]) << "migration " << i + 1;
  }
  std::vector<std::string> descriptions;
  for (auto& m : all) descriptions.push_back(m.description);
  EXPECT_EQ(descriptions,
            (std::vector<std::string>{"initial", "credential metadata", "known hosts", "forwards and cert authorities",
                                      "identity and oplog", "peers", "sync", "teams", "os detection", "references",
                                      "sync pages", "activity feed", "removal marks", "learned addresses",
                                      "device chains", "peer sources", "removal heads"}));
}
