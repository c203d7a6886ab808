// net_status, net_configure and sync_now.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "net/node/configure.hpp"
#include "net/node/lifecycle.hpp"
#include "net/node/node_config.hpp"
#include "net/node/status.hpp"
#include "net/sync/loop.hpp"
#include "state/after_change.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

void register_net_commands(Dispatcher& d) {
  // The reply is passed through from network_status without a conversion here.
  d.add_task("net_status",
             [](CommandContext& c) -> Task<Json> { co_return co_await net::network_status(c.state.net); });
  d.add_task("net_configure", [](CommandContext& c) -> Task<Json> {
    auto settings = c.args.required<net::NetSettings>("settings");
    co_return co_await net::configure_networking(c.state.net, std::move(settings));
  });
  d.add_task("sync_now", [](CommandContext& c) -> Task<Json> {
    // Signing is awaited before the sync starts, so the changes it handles are done before
    // sync_all runs. If it throws, no sync takes place.
    co_await sign_pending_changes(c.state);
    net::NodeHandles node;
    {
      // The lock covers only the fetching of the handles. The block ends before sync_all, so a
      // long sync does not hold up others who need running_lock.
      auto guard = co_await c.state.net.running_lock.lock();
      node = net::running_node(c.state.net);
    }
    net::SyncTimings timings{c.state.net.timings};
    auto report = co_await net::sync_all(node.endpoint, node.handler, true, timings);
    co_return net::sync_report_json(report);
  });
}

}  // namespace spindlecrest
