// join_team from the call to the returned team, with every one of the team's 1,000 connections
// present on the new member's device; two devices in one process on loopback: median of 5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "membership/invites.hpp"
#include "membership/teams.hpp"
#include "net/join/join.hpp"
#include "oplog/flush.hpp"
#include "records/connections.hpp"
#include "support/pairing_host.hpp"

using namespace spindlecrest;
using namespace sc_test;
using Clock = std::chrono::steady_clock;

namespace {

// Times a new device joining a team that already holds kConnections connections. Each run_once
// builds both hosts again, so no run starts with rows from the one before, and main prints the
// middle of five runs.
constexpr int kConnections = 1000;

double run_once() {
  Host a;
  auto team = block_on(membership::create_team(a.pool(), *a.state.vault, "Ops", ""));
  for (int i = 0; i < kConnections; ++i) {
    ConnectionInput in;
    in.name = "c" + std::to_string(i);
    in.host = "h" + std::to_string(i) + ".example";
    in.team_id = team.team_id;
    block_on(insert_connection(a.pool(), std::move(in)));
  }
  // Signs the queued inserts into log operations now, which keeps that cost of the inviting side
  // out of the timed join.
  block_on(oplog::flush(a.pool(), *a.state.vault));
  auto invite = block_on(membership::create_invite(a.state, team.team_id, Role::Editor, 1));
  Host b;

  auto start = Clock::now();
  block_on(net::join_team(b.state, invite["token"].get<std::string>()));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Nothing here waits or syncs again after join_team returns, so the rows must have arrived
  // within the call. A short count ends the process with status 1, and no median is printed from a
  // partial join.
  if (b.count("SELECT COUNT(*) FROM connections WHERE is_deleted = 0 AND team_id = ?", team.team_id) != kConnections) {
    std::fprintf(stderr, "the new member did not get every connection\n");
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main() {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) times.push_back(run_once());
  std::sort(times.begin(), times.end());
  std::printf("join_team to a team of %d connections, loopback: median %.0f ms over 5\n", kConnections, times[2]);
  return 0;
}
