// host_patterns_match with a five-item list over 100,000 host names, and authority_fingerprints
// over 1,000 authorities on a real file; medians.
#include <cstdio>

#include "../db/bench_util.hpp"
#include "core/ulid.hpp"
#include "db/database.hpp"
#include "ssh/host_patterns.hpp"
#include "ssh/known_hosts.hpp"
#include "support/temp_dir.hpp"

using namespace spindlecrest;

namespace {

constexpr int kHosts = 100'000;
constexpr int kAuthorities = 1'000;
// Five comma-separated items, one negated with "!" and one naming port 2222 in brackets, so each
// call has several kinds of pattern to work through.
constexpr const char* kPatterns =
    "*.prod.example.com, !db-*.prod.example.com, [bastion.example.com]:2222, web-??.lab, 10.1.*";

}  // namespace

int main() {
  std::vector<std::string> hosts;
  hosts.reserve(kHosts);
  for (int i = 0; i < kHosts; ++i) {
    // Five name shapes in equal shares, 20,000 each. For i = 7 the remainder is 2 and the name is
    // "Web-7.LAB", with one digit where the pattern has two "?"; i = 12 gives "Web-12.LAB".
    switch (i % 5) {
      case 0: hosts.push_back("app-" + std::to_string(i) + ".prod.example.com"); break;
      case 1: hosts.push_back("db-" + std::to_string(i) + ".prod.example.com"); break;
      case 2: hosts.push_back("Web-" + std::to_string(i % 100) + ".LAB"); break;
      case 3: hosts.push_back("10.1." + std::to_string(i % 256) + "." + std::to_string(i % 200)); break;
      default: hosts.push_back("host" + std::to_string(i) + ".elsewhere.org"); break;
    }
  }
  std::vector<double> times;
  std::size_t matched = 0;
  for (int round = 0; round < 9; ++round) {
    // Reset for each round, so the printed count belongs to one pass and not to the sum of nine.
    matched = 0;
    auto started = std::chrono::steady_clock::now();
    for (const auto& h : hosts) matched += host_patterns_match(kPatterns, h, 22) ? 1 : 0;
    times.push_back(bench::seconds_since(started));
  }
  const double pass = bench::median(times);
  std::printf(
      "host_patterns_match, 5-item list over %d host names: median %.1f ms per pass, %.2f million matches/s "
      "(%zu matched)\n",
      kHosts, pass * 1000, kHosts / pass / 1e6, matched);

  sc_test::TempDir dir("sc-bench-ssh");
  auto pool = block_on(db::open_database(dir / "spindlecrest.db"));
  // The opened database must already hold a team with is_personal = 1; its id goes on half of the
  // authorities below.
  auto personal = *block_on(pool->scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1"));
  const std::string team = new_ulid_string();
  block_on(pool->with([&](db::Connection& c) {
    // One transaction covers the team and its 1,000 authorities; without it each INSERT would
    // commit by itself.
    c.execute_script("BEGIN");
    c.execute(
        "INSERT INTO teams (team_id, name, is_personal, key_version, created_at, updated_at) VALUES (?, 'T', 0, 7, 1, 1)",
        team);
    for (int i = 0; i < kAuthorities; ++i) {
      // Ten rows (i = 0, 100, ... 900) carry the pattern meant for the looked-up name. All ten
      // have an even i, so they go to the personal team, while the new team gets only "*.siteN"
      // rows such as "*.site301.example.com,[h301]:22".
      const std::string patterns = i % 100 == 0
                                       ? "*.prod.example.com,!db-*.prod.example.com"
                                       : "*.site" + std::to_string(i) + ".example.com,[h" + std::to_string(i) + "]:22";
      c.execute(
          "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at,"
          " updated_at, is_cert_authority) VALUES (?, ?, ?, 0, 'ssh-ed25519', 'k', ?, 1, 1, 1)",
          new_ulid_string(), i % 2 == 0 ? personal : team, patterns, "SHA256:ca" + std::to_string(i));
    }
    // The outbox is emptied before the commit, so no entry queued by these inserts outlasts the
    // transaction.
    c.execute_script("DELETE FROM oplog_outbox; COMMIT");
  }));
  std::vector<double> lookups;
  std::size_t found = 0;
  for (int round = 0; round < 21; ++round) {
    auto started = std::chrono::steady_clock::now();
    // The time includes block_on's wait, as a synchronous caller would see it.
    found = block_on(authority_fingerprints(*pool, team, "app-7.prod.example.com", 22)).size();
    lookups.push_back(bench::seconds_since(started));
  }
  std::printf("authority_fingerprints over %d authorities: median %.2f ms over %zu lookups (%zu apply)\n", kAuthorities,
              bench::median(lookups) * 1000, lookups.size(), found);

  // The pool is closed and released before the runtime stops, because the close itself is waited
  // for through block_on.
  block_on(pool->close());
  pool.reset();
  Runtime::get().stop();
  return 0;
}
