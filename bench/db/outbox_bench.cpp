// The cost of outbox capture: 10,000 connection inserts with the triggers and without them.
#include <cstdio>

#include "bench_util.hpp"
#include "core/ulid.hpp"
#include "db/database.hpp"
#include "support/temp_dir.hpp"

using namespace spindlecrest;
using namespace spindlecrest::db;

namespace {

// Times the same inserts on two databases, one of which has two triggers dropped, and prints both
// medians with their ratio. insert_round puts all the rows in a single transaction on one
// connection; command_round opens and commits a transaction for each row. Both empty the tables
// they filled once the clock is read, so a round does not start with the rows of the one before
// it. The two databases take turns within each round, so a change in the machine's speed falls on
// both.
constexpr int kRows = 10'000;
constexpr int kRounds = 7;

// One transaction of kRows inserts on one connection; seconds.
double insert_round(Pool& pool, const std::string& team, int round) {
  return block_on(pool.with([&](Connection& c) {
    auto started = std::chrono::steady_clock::now();
    c.execute_script("BEGIN IMMEDIATE");
    for (int i = 0; i < kRows; ++i) {
      c.execute(
          "INSERT INTO connections (id, team_id, name, host, port, username, notes, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          new_ulid_string(), team, "server " + std::to_string(i), "host" + std::to_string(i) + ".example.com",
          22 + (i % 100), "deploy", "", 1'700'000'000'000 + i, 1'700'000'000'000 + i);
    }
    c.execute_script("COMMIT");
    // Read after COMMIT, so the figure includes the cost of committing, and before the deletes, so
    // it leaves theirs out.
    double s = bench::seconds_since(started);
    // Keep the files the same size from round to round.
    c.execute_script("DELETE FROM connections; DELETE FROM oplog_outbox;");
    (void)round;
    return s;
  }));
}

// kRows inserts, each in an IMMEDIATE transaction of its own taken from the pool, as a command
// writes; seconds.
double command_round(Pool& pool, const std::string& team) {
  auto started = std::chrono::steady_clock::now();
  // The coroutine reaches pool, team and the rest through the lambda object, a temporary that
  // lives until the end of this statement. block_on has to stay in the same statement, or the task
  // would read a destroyed object.
  block_on([&]() -> Task<void> {
    for (int i = 0; i < kRows; ++i) {
      auto tx = co_await pool.begin();
      co_await tx.execute(
          "INSERT INTO connections (id, team_id, name, host, port, username, notes, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          new_ulid_string(), team, "server " + std::to_string(i), "host" + std::to_string(i) + ".example.com",
          22 + (i % 100), "deploy", "", 1'700'000'000'000 + i, 1'700'000'000'000 + i);
      co_await tx.commit();
    }
  }());
  double s = bench::seconds_since(started);
  block_on(pool.execute("DELETE FROM oplog_outbox"));
  block_on(pool.execute("DELETE FROM connections"));
  return s;
}

// Takes both times in seconds for kRows inserts and needs them above zero. With a = 0.2 and b =
// 0.1 it prints 200.0 ms and 50000 inserts/s, 100.0 ms and 100000 inserts/s, and a ratio of 2.00x.
void report(const char* what, double a, double b) {
  std::printf("%s\n", what);
  std::printf("  with triggers:    %8.1f ms  %9.0f inserts/s\n", a * 1000, kRows / a);
  std::printf("  without triggers: %8.1f ms  %9.0f inserts/s\n", b * 1000, kRows / b);
  std::printf("  ratio:            %8.2fx\n", a / b);
}

}  // namespace

int main() {
  sc_test::TempDir dir("sc-bench-outbox");
  auto with = block_on(open_database(dir / "with.db"));
  auto without = block_on(open_database(dir / "without.db"));
  // There is no IF EXISTS, so SQLite reports an error if the schema has no trigger of this name;
  // renaming a trigger there means renaming it here.
  block_on(without->execute("DROP TRIGGER oplog_connections_insert"));
  block_on(without->execute("DROP TRIGGER oplog_connections_update"));
  auto team_with = *block_on(with->scalar<std::string>("SELECT team_id FROM teams"));
  auto team_without = *block_on(without->scalar<std::string>("SELECT team_id FROM teams"));

  insert_round(*with, team_with, -1);  // warm-up
  insert_round(*without, team_without, -1);
  std::vector<double> t_with, t_without;
  for (int r = 0; r < kRounds; ++r) {
    t_with.push_back(insert_round(*with, team_with, r));
    t_without.push_back(insert_round(*without, team_without, r));
  }
  char title[160];
  std::snprintf(title, sizeof title, "outbox capture: %d connection inserts in one transaction, median of %d rounds",
                kRows, kRounds);
  report(title, bench::median(t_with), bench::median(t_without));

  std::vector<double> c_with, c_without;
  for (int r = 0; r < 3; ++r) {
    c_with.push_back(command_round(*with, team_with));
    c_without.push_back(command_round(*without, team_without));
  }
  std::snprintf(title, sizeof title,
                "outbox capture: %d connection inserts, one pooled IMMEDIATE transaction each, median of 3 rounds",
                kRows);
  report(title, bench::median(c_with), bench::median(c_without));
  block_on(with->close());
  block_on(without->close());
  Runtime::get().stop();
  return 0;
}
