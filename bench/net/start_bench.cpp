// start_networking from "off" to "online" on loopback (settings read, node key, bind, router,
// watcher, stale-peer prune), and stop_networking back to "off": medians of 50.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/ulid.hpp"
#include "db/database.hpp"
#include "net/node/lifecycle.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"
#include "vault/identity.hpp"

using namespace spindlecrest;
using Clock = std::chrono::steady_clock;

// Switches one node on and off 50 times and times the two directions separately. The NetState is
// filled by hand with a database, an unlocked vault and stored settings, then reused, so each
// start after the first follows a complete stop.
int main() {
  sc_test::TempDir dir("sc-start-bench");
  NetState state;
  state.pool = block_on(db::open_database(dir / "data.db"));
  state.vault = new_vault();
  state.loopback_only = true;
  state.spawn_sync_loop = false;
  Identity me = generate_identity(new_ulid_string(), new_ulid_string());
  state.vault->unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret()));
  // Must be stored before the first start, because start_networking is given only the state and
  // reads its settings from the database.
  block_on(settings::set_app_setting(*state.pool, "net.settings", R"({"enabled":true,"port":0})"));

  std::vector<double> starts, stops;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    block_on(net::start_networking(state));
    starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The temporary lock is released when the condition has been evaluated, so it is not held
    // during stop_networking.
    if (state.status.lock()->phase != NetPhase::Online) {
      std::fprintf(stderr, "the node did not come online\n");
      return 1;
    }
    t0 = Clock::now();
    block_on(net::stop_networking(state));
    stops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // The lists are sorted independently, so the two printed medians can come from different rounds.
  std::sort(starts.begin(), starts.end());
  std::sort(stops.begin(), stops.end());
  std::printf("start_networking to online on loopback: median %.2f ms over 50\n", starts[25]);
  std::printf("stop_networking to off: median %.2f ms over 50\n", stops[25]);
  block_on(state.pool->close());
  return 0;
}
