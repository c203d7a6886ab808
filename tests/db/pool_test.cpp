/*
 * Exercises the connection pool: its size limit, queue order, timeouts, transaction cleanup,
 * replacement of stale connections, closing, and the binding and reading of values. Tests build a
 * SmallPool with the limits they need and drive it with block_on from the test thread, or with
 * coroutines spawned on the runtime and joined through futures. Pools of one connection are used
 * where the next hand-out must reuse the slot just given back. On such a pool a handle has to be
 * released before the next acquire, which would otherwise wait until its timeout.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "db_fixture.hpp"

using namespace spindlecrest;
using namespace spindlecrest::db;
using namespace std::chrono_literals;

namespace {

// The folder is declared before the pool, so it is destroyed after it. Handles taken in a test
// must be declared later than the SmallPool, so that they are gone when its destructor waits for
// the pool to close.
struct SmallPool {
  sc_test::TempDir dir{"sc-db-pool"};
  std::shared_ptr<Pool> pool;

  explicit SmallPool(std::size_t max, std::chrono::milliseconds acquire = 30s, std::chrono::milliseconds idle = 600s,
                     std::chrono::milliseconds lifetime = 1800s, std::chrono::milliseconds busy = 5s) {
    // Starts from the default options and changes just the limits under test.
    auto o = default_pool_options(dir / "spindlecrest.db");
    o.connection.busy_timeout = busy;
    o.max_connections = max;
    o.acquire_timeout = acquire;
    o.idle_timeout = idle;
    o.max_lifetime = lifetime;
    pool = block_on(open_database(o, carried_migrations()));
  }
  // The limit bounds how long closing may wait for connections that are still held.
  ~SmallPool() { block_on(pool->close(5s)); }
};

// Whether this connection still has the TEMP table made on it earlier (it was not reopened).
bool has_marker(Handle& h) {
  // A TEMP table belongs to one connection and vanishes with it, so finding it proves that the
  // connection is the same one.
  return block_on(h.scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'marker'")) == 1;
}

}  // namespace

TEST(Pool, FiftyTasksShareEightConnections) {
  SmallPool p(8);
  block_on(p.pool->execute("CREATE TABLE hits (task INTEGER, n INTEGER)"));
  std::atomic<int> held{0}, most{0}, failed{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 50; ++i) {
    // The locals are captured by reference, which holds because every future is joined before they
    // go out of scope; i is copied because the loop moves on.
    done.push_back(asio::co_spawn(
        Runtime::get().io(),
        [&, i]() -> Task<void> {
          try {
            for (int round = 0; round < 5; ++round) {
              auto tx = co_await p.pool->begin();
              int now = ++held;
              // Raises most to now if it is larger. When another task changes most first, the
              // exchange fails and reloads seen: with now 5 and seen 3, a rival's 6 ends the loop,
              // while a rival's 4 makes it try again.
              for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
              }
              auto n = co_await tx.scalar<std::int64_t>("SELECT COUNT(*) FROM hits WHERE task = ?", i);
              co_await tx.execute("INSERT INTO hits (task, n) VALUES (?, ?)", i, n.value_or(0));
              // Counted down before the commit, because the commit frees the connection. Done
              // afterwards, another task could already have counted itself, and most could read 9
              // with 8 connections.
              --held;
              co_await tx.commit();
            }
          } catch (const AppError& e) {
            // Caught inside the coroutine so that one failing task is reported and the rest are
            // still joined below.
            ADD_FAILURE() << e.display();
            ++failed;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(failed, 0);
  EXPECT_LE(most, 8);
  EXPECT_LE(p.pool->stats().open, 8u);
  // 50 tasks with 5 rounds each insert 250 rows.
  EXPECT_EQ(block_on(p.pool->scalar<std::int64_t>("SELECT COUNT(*) FROM hits")), 250);
  // Each task saw its own rows in order: n counts 0..4 for every task.
  EXPECT_EQ(block_on(p.pool->scalar<std::int64_t>("SELECT COUNT(*) FROM hits WHERE n >= 5")), 0);
}

TEST(Pool, WaitersAreServedInArrivalOrderAndTimeOut) {
  SmallPool p(1, 400ms);
  auto holder = block_on(p.pool->acquire());
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(asio::co_spawn(
        Runtime::get().io(),
        [&, i]() -> Task<void> {
          // The connection is held until the coroutine ends, and there is just one, so the pushes
          // happen in the order of the hand-outs.
          auto c = co_await p.pool->acquire();
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        },
        asio::use_future));
    // Waits until this waiter shows up in the queue before starting the next, which fixes the
    // arrival order. The spin count keeps a waiter that never queues from hanging the test.
    for (int spin = 0; spin < 200 && p.pool->stats().waiting < static_cast<std::size_t>(i + 1); ++spin) {
      std::this_thread::sleep_for(1ms);
    }
  }
  holder.release();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

  // Takes the single connection again, so the acquire below can end in nothing but its 400 ms
  // timeout.
  holder = block_on(p.pool->acquire());
  auto started = std::chrono::steady_clock::now();
  try {
    block_on(p.pool->acquire());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "database error: pool timed out while waiting for an open connection");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  // A waiter that timed out must also leave the queue.
  EXPECT_EQ(p.pool->stats().waiting, 0u);
}

// Immediate write transactions wait for a busy writer instead of failing on a stale read.
TEST(Pool, ReadThenWriteTransactionsBesideAHammeringWriter) {
  SmallPool p(8);
  block_on(p.pool->execute("CREATE TABLE counter (n INTEGER)"));
  block_on(p.pool->execute("CREATE TABLE noise (x INTEGER)"));
  std::atomic<bool> stop{false};
  auto writer = asio::co_spawn(
      Runtime::get().io(),
      [&]() -> Task<int> {
        int writes = 0;
        for (; !stop && writes < 20000; ++writes) co_await p.pool->execute("INSERT INTO noise VALUES (?)", writes);
        co_return writes;
      },
      asio::use_future);
  for (int i = 0; i < 100; ++i) {
    // Immediate mode takes the write lock before the read. A deferred transaction that read first
    // could find its snapshot outdated by the writer's commit when it comes to insert, and SQLite
    // refuses that at once instead of waiting.
    auto tx = block_on(p.pool->begin(TxMode::Immediate));
    auto n = block_on(tx.scalar<std::int64_t>("SELECT COUNT(*) FROM counter"));
    block_on(tx.execute("INSERT INTO counter VALUES (?)", n.value_or(0)));
    block_on(tx.commit());
  }
  stop = true;
  EXPECT_GT(writer.get(), 0);
  // Each transaction stores the row count it saw, 0 to 99, so 100 distinct values mean that none
  // of them read a stale count.
  EXPECT_EQ(block_on(p.pool->scalar<std::int64_t>("SELECT COUNT(DISTINCT n) FROM counter")), 100);
}

// Many files written at once share the process's few blocking threads: writers wait for their turn
// without holding one, so a transaction that holds SQLite's write lock always gets a thread to
// finish, and nobody's busy wait runs out.
TEST(Pool, WritersOfManyFilesAtOnceNeverFindTheDatabaseLocked) {
  constexpr int kFiles = 6;
  constexpr int kWriters = 8;
  constexpr int kRounds = 3;
  std::vector<std::unique_ptr<SmallPool>> files;
  for (int f = 0; f < kFiles; ++f) {
    // A busy timeout of 1 s, well under the default 5 s, makes a writer starved of a thread show
    // up as an error.
    files.push_back(std::make_unique<SmallPool>(8, 30s, 600s, 1800s, 1s));
    block_on(files.back()->pool->execute("CREATE TABLE w (task INTEGER)"));
  }
  std::atomic<int> failed{0};
  std::vector<std::future<void>> done;
  for (int f = 0; f < kFiles; ++f) {
    for (int i = 0; i < kWriters; ++i) {
      done.push_back(asio::co_spawn(
          Runtime::get().io(),
          [&, f, i]() -> Task<void> {
            auto& pool = *files[f]->pool;
            asio::steady_timer pause(co_await asio::this_coro::executor);
            try {
              for (int round = 0; round < kRounds; ++round) {
                // Even writers keep the lock across a pause and odd ones write single statements,
                // so that both kinds of write compete for the same file.
                if (i % 2 == 0) {
                  // A transaction that holds the lock across a wait.
                  auto tx = co_await pool.begin();
                  co_await tx.execute("INSERT INTO w VALUES (?)", i);
                  pause.expires_after(20ms);
                  // Suspends the coroutine without occupying a thread while the write lock stays
                  // held.
                  co_await pause.async_wait(asio::use_awaitable);
                  co_await tx.execute("INSERT INTO w VALUES (?)", i);
                  co_await tx.commit();
                } else {
                  co_await pool.execute("INSERT INTO w VALUES (?)", i);
                  co_await pool.execute("INSERT INTO w VALUES (?)", i);
                }
              }
            } catch (const AppError& e) {
              // Counts every failure but prints the first alone, as the others would mostly repeat
              // it.
              if (failed++ == 0) ADD_FAILURE() << e.display();
            }
          },
          asio::use_future));
    }
  }
  for (auto& d : done) d.get();
  EXPECT_EQ(failed, 0);
  // Both kinds of writer leave two rows a round, so each file ends with 8 * 3 * 2 = 48.
  for (auto& file : files)
    EXPECT_EQ(block_on(file->pool->scalar<std::int64_t>("SELECT COUNT(*) FROM w")), kWriters * kRounds * 2);
}

TEST(Pool, AReadTransactionRefusesWritesAndLeavesTheConnectionWritable) {
  // With one connection, the write after the read transaction runs on the connection that was just
  // refusing writes.
  SmallPool p(1);
  {
    auto tx = block_on(p.pool->begin(TxMode::Read));
    EXPECT_THROW(block_on(tx.execute("INSERT INTO app_settings (key, value) VALUES ('r', 'v')")), AppError);
  }
  block_on(p.pool->execute("INSERT INTO app_settings (key, value) VALUES ('r', 'v')"));
  // The first read transaction ended by being dropped and this one ends by commit; either way the
  // connection must accept writes again. tx is still in scope at the update, so the commit itself
  // has to give the connection back.
  auto tx = block_on(p.pool->begin(TxMode::Read));
  block_on(tx.commit());
  block_on(p.pool->execute("UPDATE app_settings SET value = 'w' WHERE key = 'r'"));
  EXPECT_EQ(block_on(p.pool->scalar<std::string>("SELECT value FROM app_settings WHERE key = 'r'")), "w");
}

TEST(Pool, ADroppedTransactionIsRolledBackBeforeReuse) {
  SmallPool p(1);
  {
    auto tx = block_on(p.pool->begin());
    block_on(tx.execute("INSERT INTO app_settings (key, value) VALUES ('k', 'v')"));
  }
  auto conn = block_on(p.pool->acquire());
  // Asks the connection directly whether a transaction is still open, as the missing row alone
  // would not show a transaction left hanging.
  EXPECT_FALSE(block_on(conn.with([](Connection& c) { return c.in_transaction(); })));
  EXPECT_FALSE(block_on(conn.query_opt("SELECT 1 FROM app_settings WHERE key = 'k'")));
  // A finished transaction refuses further statements.
  conn.release();
  auto tx = block_on(p.pool->begin(TxMode::Read));
  block_on(tx.commit());
  // Even a harmless SELECT is refused, because the transaction no longer has a connection to run
  // it on.
  EXPECT_THROW(block_on(tx.execute("SELECT 1")), AppError);
}

TEST(Pool, IdleAndOldConnectionsAreReplacedOnHandOut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle, lifetime;
    bool kept;
  } cases[] = {{"fresh", 600s, 1800s, true}, {"idle too long", 50ms, 1800s, false}, {"too old", 600s, 50ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallPool p(1, 30s, c.idle, c.lifetime);
    {
      auto conn = block_on(p.pool->acquire());
      block_on(conn.execute("CREATE TEMP TABLE marker (x)"));
    }
    // 120 ms is past both 50 ms limits and far below the others, so each case crosses just the
    // limit it is named for.
    std::this_thread::sleep_for(120ms);
    auto conn = block_on(p.pool->acquire());
    EXPECT_EQ(has_marker(conn), c.kept);
  }
}

TEST(Pool, CloseWaitsForHeldConnectionsAndRefusesNewOnes) {
  SmallPool p(2);
  auto held = block_on(p.pool->acquire());
  auto closing = asio::co_spawn(Runtime::get().io(), p.pool->close(), asio::use_future);
  // The close must still be pending after 150 ms, because held has not been given back.
  EXPECT_EQ(closing.wait_for(150ms), std::future_status::timeout);
  try {
    // One of the two slots is free, yet the request is refused because closing has begun.
    block_on(p.pool->acquire());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "database error: the pool is closed");
  }
  held.release();
  EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(p.pool->stats().open, 0u);
}

TEST(Pool, StatementsBindOnlyParametersAndReadTypedColumns) {
  SmallPool p(2);
  auto& db = *p.pool;
  // The quote and the semicolon travel as a bound value and must come back unchanged, never parsed
  // as SQL. An empty optional is bound as NULL.
  auto row = block_on(db.query_one("SELECT ?, ?, ?, ?, ?, ?", 42, std::string("a'b; DROP TABLE teams"), true,
                                   std::optional<std::string>{}, Blob{1, 2}, 1.5));
  EXPECT_EQ(row.get<int>(0), 42);
  EXPECT_EQ(row.get<std::string>(1), "a'b; DROP TABLE teams");
  EXPECT_TRUE(row.get<bool>(2));
  EXPECT_FALSE(row.get<std::optional<std::int64_t>>(3));
  EXPECT_EQ(row.get<Blob>(4), (Blob{1, 2}));
  EXPECT_DOUBLE_EQ(row.get<double>(5), 1.5);
  // An empty blob is a zero-length blob, not NULL.
  EXPECT_EQ(block_on(db.scalar<std::string>("SELECT typeof(?)", Blob{})), "blob");
  // Each run must throw an AppError with exactly this text. The first two read the row fetched
  // above, where a bare parameter gives its column the name "?"; they show that values are not
  // converted, so an integer is not handed out as text.
  struct Bad {
    std::function<void()> run;
    const char* error;
  } bad[] = {
      {[&] { row.get<std::int64_t>(3); }, "database error: column ?: expected an integer, found NULL"},
      {[&] { row.get<std::string>(0); }, "database error: column ?: expected text, found an integer"},
      {[&] { block_on(db.query("SELECT ?", 1, 2)); }, "database error: the statement takes 1 parameters, 2 given"},
      {[&] { block_on(db.query("SELECT 1; SELECT 2")); },
       "database error: a statement text may hold one statement only"},
      {[&] { block_on(db.query("SELEKT 1")); }, "database error: near \"SELEKT\": syntax error"},
      {[&] { block_on(db.query_one("SELECT 1 WHERE 0")); },
       "database error: no rows returned by a query that expected to return at least one row"},
  };
  for (const auto& b : bad) {
    try {
      b.run();
      ADD_FAILURE() << "no error, expected " << b.error;
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), b.error);
    }
  }
  // The seeded workspace is still there, so neither the bound text nor a refused statement touched
  // the table.
  EXPECT_EQ(block_on(db.scalar<std::int64_t>("SELECT COUNT(*) FROM teams")), 1);
}

namespace {

struct Pair {
  std::int64_t a;
  std::string b;
};

// Looks the names up against one row and keeps the positions, so that read_pair can read by index.
// A name the row lacks throws from the constructor.
struct PairColumns {
  explicit PairColumns(const Row& r) : a(r.column("a")), b(r.column("b")) {}
  std::size_t a, b;
};

Pair read_pair(const Row& r, const PairColumns& at) { return {r.get<std::int64_t>(at.a), r.get<std::string>(at.b)}; }

}  // namespace

TEST(Pool, ReadersFindTheirColumnsByNameWhateverTheSelectOrder) {
  SmallPool p(1);
  auto& db = *p.pool;
  auto texts = [](const std::vector<Pair>& pairs) {
    std::vector<std::string> out;
    for (const auto& x : pairs) out.push_back(std::to_string(x.a) + x.b);
    return out;
  };
  const std::vector<std::string> expected{"1x", "2y"};
  // The second query swaps the columns and puts another between them, so reading by fixed position
  // would fail. In a UNION ALL the first SELECT names the columns.
  for (const char* sql : {"SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y'",
                          "SELECT 'x' AS b, 0 AS other, 1 AS a UNION ALL SELECT 'y', 0, 2"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(texts(read_rows<PairColumns>(block_on(db.query(sql)), read_pair)), expected);
  }
  // Without rows there is nothing to look the names up in, so an empty result gives an empty list
  // even though its columns do not match.
  EXPECT_TRUE(read_rows<PairColumns>(block_on(db.query("SELECT 1 AS c WHERE 0")), read_pair).empty());
  try {
    read_rows<PairColumns>(block_on(db.query("SELECT 1 AS a, 'x' AS c")), read_pair);
    ADD_FAILURE() << "read a row without its column";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "database error: no column named b");
  }
}
