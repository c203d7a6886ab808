// render_export of 10,000 connections (3 tags and 2 forwards each) in both formats, beside
// list_connections over the same rows in the same run; medians through the dispatcher.
#include <cstdio>

#include "../db/bench_util.hpp"
#include "../dispatch_util.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/ulid.hpp"
#include "db/database.hpp"
#include "state/app_state.hpp"
#include "vault/identity.hpp"

using namespace spindlecrest;

namespace {

// Fills one workspace with tags, connections and the links between them, then measures three
// commands through the dispatcher and sets the two export times against the listing time. The rows
// are written straight to the database in one transaction, which has to be committed before
// median_ms runs. This code writes no rows between the measurements, so the three figures are for
// the same data.
constexpr int kConnections = 10'000;
constexpr int kTags = 30;

// Gives the median of 15 calls in milliseconds, which is the eighth time in order. The size of the
// last answer is left in bytes; a rejected call ends the whole program with status 1.
double median_ms(Dispatcher& d, const std::string& name, const Json& args, std::size_t& bytes) {
  std::vector<double> times;
  for (int round = 0; round < 15; ++round) {
    auto started = std::chrono::steady_clock::now();
    auto [ok, text] = bench::call(d, name, args);
    times.push_back(bench::seconds_since(started));
    if (!ok) {
      std::printf("%s failed: %s\n", name.c_str(), text.c_str());
      std::exit(1);
    }
    bytes = text.size();
  }
  return bench::median(times) * 1000;
}

}  // namespace

int main() {
  bench::BenchState bench_state("export");
  auto& state = bench_state.state;
  const auto& personal = bench_state.personal;
  block_on(state.db->with([&](db::Connection& c) {
    c.execute_script("BEGIN");
    std::vector<std::string> tags;
    for (int t = 0; t < kTags; ++t) {
      tags.push_back(new_ulid_string());
      c.execute("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES (?, ?, 'env', ?, 1, 1)",
                tags.back(), personal, "v" + std::to_string(t));
    }
    std::string previous;
    for (int i = 0; i < kConnections; ++i) {
      const auto id = new_ulid_string();
      // Each connection jumps through the one before it, except every twentieth, which has no jump
      // host. Connection 0 has none, 1 goes through 0, and so on up to 19; then 20 starts a new
      // chain. Names repeat after 9,000, so connection 9000 is "server 0" again.
      c.execute(
          "INSERT INTO connections (id, team_id, name, host, port, username, jump_host_id, port_forwards, "
          "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1)",
          id, personal, "server " + std::to_string(i % 9000), "host" + std::to_string(i) + ".example.com",
          2000 + i % 50, "user" + std::to_string(i % 7), i % 20 == 0 ? std::optional<std::string>() : previous,
          R"([{"kind":"local","bindHost":"","bindPort":8080,"destHost":"db","destPort":5432},)"
          R"({"kind":"dynamic","bindHost":"127.0.0.1","bindPort":1080,"destHost":"","destPort":0}])");
      for (int k = 0; k < 3; ++k) {
        // The steps 0, 7 and 14 stay apart modulo 30, so a connection never gets the same tag
        // twice: connection 25 takes tags 25, 2 and 9.
        c.execute("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, ?, ?, 1)", id,
                  tags[(i + k * 7) % kTags], personal);
      }
      previous = id;
    }
    // Clears the outbox inside the seeding transaction, so the timed calls start with it empty.
    c.execute_script("DELETE FROM oplog_outbox; COMMIT");
  }));

  bench::NullShell shell;
  Dispatcher d(state, shell);
  register_commands(d);
  std::size_t list_bytes = 0, json_bytes = 0, ssh_bytes = 0;
  const double list = median_ms(d, "list_connections", Json::object(), list_bytes);
  const double json = median_ms(d, "render_export", {{"format", "json"}}, json_bytes);
  const double ssh = median_ms(d, "render_export", {{"format", "ssh_config"}}, ssh_bytes);
  std::printf("%d connections, 3 tags and 2 forwards each, median over 15 calls:\n", kConnections);
  std::printf("  list_connections:          %.1f ms (%zu bytes)\n", list, list_bytes);
  std::printf("  render_export json:        %.1f ms (%zu bytes), %.2fx the listing\n", json, json_bytes, json / list);
  std::printf("  render_export ssh_config:  %.1f ms (%zu bytes), %.2fx the listing\n", ssh, ssh_bytes, ssh / list);

  bench_state.finish();
  return 0;
}
