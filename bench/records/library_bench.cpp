// list_connections over 10,000 connections with 3 tags each, and bulk_tag_connections over 1,000,
// both through the dispatcher on a real file; medians.
#include <cstdio>
#include <future>

#include "../db/bench_util.hpp"
#include "../dispatch_util.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/ulid.hpp"
#include "db/database.hpp"
#include "records/connections.hpp"
#include "state/app_state.hpp"
#include "vault/identity.hpp"

using namespace spindlecrest;

namespace {

constexpr int kConnections = 10'000;
// Few tags over many connections: 10,000 x 3 links over 30 tags put about 1,000 connections on
// each tag.
constexpr int kTags = 30;

using bench::call;
using bench::NullShell;

}  // namespace

int main() {
  bench::BenchState bench_state("library");
  auto& state = bench_state.state;
  const auto& personal = bench_state.personal;

  // Filled by reference inside the coroutine below. block_on returns only when that work is done,
  // so both lists are complete before the bulk part reads them.
  std::vector<std::string> tags, ids;
  block_on(state.db->with([&](db::Connection& c) {
    // One transaction holds all 40,030 inserts (30 tags, 10,000 connections, 30,000 links);
    // without it each insert would be a transaction of its own.
    c.execute_script("BEGIN");
    for (int t = 0; t < kTags; ++t) {
      tags.push_back(new_ulid_string());
      c.execute("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES (?, ?, 'env', ?, 1, 1)",
                tags.back(), personal, "v" + std::to_string(t));
    }
    for (int i = 0; i < kConnections; ++i) {
      ids.push_back(new_ulid_string());
      // Every tenth row carries one port forward and the others an empty list, so 1,000 rows have
      // a filled JSON field to list.
      c.execute(
          "INSERT INTO connections (id, team_id, name, host, port_forwards, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, 1, 1)",
          ids.back(), personal, "server " + std::to_string(i), "host" + std::to_string(i) + ".example.com",
          i % 10 == 0 ? R"([{"kind":"local","bindHost":"","bindPort":8080,"destHost":"db","destPort":5432}])" : "[]");
      // The steps 0, 7 and 14 stay distinct modulo 30, so a connection never gets the same tag
      // twice. Connection 25 gets tags 25, 2 and 9.
      for (int k = 0; k < 3; ++k) {
        c.execute("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, ?, ?, 1)",
                  ids.back(), tags[(i + k * 7) % kTags], personal);
      }
    }
    // Empties the outbox in the same transaction, so the timed calls start with no entries left
    // from the setup.
    c.execute_script("DELETE FROM oplog_outbox; COMMIT");
  }));

  NullShell shell;
  Dispatcher d(state, shell);
  register_commands(d);

  std::vector<double> list_times, list_cpu;
  std::size_t listed = 0;
  for (int round = 0; round < 21; ++round) {
    auto started = std::chrono::steady_clock::now();
    double cpu = bench::process_cpu_seconds();
    auto [ok, text] = call(d, "list_connections", Json::object());
    // Both readings are taken before the result is checked. A failed call ends the program, so no
    // median includes one.
    list_times.push_back(bench::seconds_since(started));
    list_cpu.push_back(bench::process_cpu_seconds() - cpu);
    if (!ok) {
      std::printf("list_connections failed: %s\n", text.c_str());
      return 1;
    }
    listed = text.size();
  }
  std::printf(
      "list_connections, %d connections x 3 tags: median %.1f ms (CPU %.1f ms) over %zu calls (%zu bytes of "
      "JSON)\n",
      kConnections, bench::median(list_times) * 1000, bench::median(list_cpu) * 1000, list_times.size(), listed);

  {
    // The same list built the slow way (records, then values, then text), which the list falls
    // back to when a row holds a field it cannot write directly: its parts, for comparison.
    std::vector<double> q, j, t;
    for (int round = 0; round < 9; ++round) {
      auto started = std::chrono::steady_clock::now();
      // Calls the query directly, without the dispatcher. The clock restarts after each of the
      // three parts, so their medians can be set beside the whole call above.
      auto list = block_on(query_connections(*state.db, std::nullopt));
      q.push_back(bench::seconds_since(started));
      started = std::chrono::steady_clock::now();
      Json out = Json::array();
      for (const auto& c : list) out.push_back(Json(c));
      j.push_back(bench::seconds_since(started));
      started = std::chrono::steady_clock::now();
      auto text = out.dump();
      t.push_back(bench::seconds_since(started));
    }
    std::printf("  built as records instead: query and rows %.1f ms, records to JSON %.1f ms, JSON text %.1f ms\n",
                bench::median(q) * 1000, bench::median(j) * 1000, bench::median(t) * 1000);
  }

  std::vector<double> bulk_times, bulk_cpu;
  // The same first 1,000 connections are used in every round, so each round starts from the tags
  // the one before it left.
  std::vector<std::string> batch(ids.begin(), ids.begin() + 1000);
  for (int round = 0; round < 7; ++round) {
    // The tags move on by one each round so that there is always something to change. Round 0 asks
    // to add tags 0 and 1 and remove 2; round 1 adds 1 and 2 and removes 3. Tag 2 is then new
    // again on the whole batch, while tag 1 is already there. A tag to be removed comes only from
    // the setup, on about 100 of the 1,000 connections.
    Json args = {{"connectionIds", batch},
                 {"add", {tags[round % kTags], tags[(round + 1) % kTags]}},
                 {"remove", {tags[(round + 2) % kTags]}}};
    auto started = std::chrono::steady_clock::now();
    double cpu = bench::process_cpu_seconds();
    auto [ok, text] = call(d, "bulk_tag_connections", args);
    bulk_times.push_back(bench::seconds_since(started));
    bulk_cpu.push_back(bench::process_cpu_seconds() - cpu);
    if (!ok) {
      std::printf("bulk_tag_connections failed: %s\n", text.c_str());
      return 1;
    }
  }
  std::printf(
      "bulk_tag_connections, 1000 connections, 2 added and 1 removed, signing included: median %.1f ms "
      "(CPU %.1f ms) over %zu calls\n",
      bench::median(bulk_times) * 1000, bench::median(bulk_cpu) * 1000, bulk_times.size());

  bench_state.finish();
  return 0;
}
