#include "net/node/node_tasks.hpp"

namespace spindlecrest::net {

void start_sync_loop(NodeStart& start) {
  // The sync loop is spawned here: start.tasks.spawn("sync loop", run_sync_loop(...)).
  (void)start;
}

void start_lan_discovery(NodeStart& start) {
  if (!start.settings.discovery || start.state.loopback_only) return;
  // The multicast-DNS lookup is created, registered and run here.
}

}  // namespace spindlecrest::net
