/*
 * Starts a node's two long-running jobs and registers for each, before spawning it, how it is told
 * to stop. NodeStart refers to locals of start_networking, so whatever a job or hook needs later
 * is copied out of it or belongs to the NetState.
 */
#include "net/node/node_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <memory>

#include "core/app_error.hpp"
#include "net/discovery/discovery.hpp"
#include "net/sync/loop.hpp"
#include "p2p/mdns/mdns.hpp"

namespace spindlecrest::net {

void start_sync_loop(NodeStart& start) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  start.tasks.on_stop([stopped, sync = start.handler->sync] {
    // The flag is set before the wake-up; in the other order the loop could wake, still read false
    // and go back to waiting.
    stopped->store(true);
    sync->wake.notify();
  });
  start.tasks.spawn("sync loop", run_sync_loop(start.endpoint, start.handler, SyncTimings{start.state.timings},
                                               [stopped] { return stopped->load(); }));
}

void start_lan_discovery(NodeStart& start) {
  if (!start.settings.discovery || start.state.loopback_only) return;
  p2p::mdns::MdnsOptions options;
  options.ttl = start.state.timings.discovery_ttl;
  // The endpoint is given this lookup below, so a strong pointer in the lookup's callback could
  // keep the two alive through each other.
  std::weak_ptr<p2p::Endpoint> weak = start.endpoint;
  std::shared_ptr<p2p::mdns::MdnsLookup> lookup;
  try {
    lookup = p2p::mdns::MdnsLookup::create(
        Runtime::get().executor(), start.endpoint->node_id(), "spindlecrest",
        [weak] {
          auto e = weak.lock();
          return e ? e->address_record().direct_addresses : std::vector<p2p::UdpAddr>{};
        },
        options);
  } catch (const AppError& e) {
    start.warning = "LAN discovery isn't available on this network: " + e.display();
    return;
  }
  // Stopping the node sends the goodbye, which ends the event stream and so the task.
  start.tasks.on_stop([lookup] { asio::co_spawn(Runtime::get().executor(), lookup->close(), asio::detached); });
  // Outside the try, so a refusal goes to start_networking's catch; the stop hook is already
  // registered by then.
  start.endpoint->add_address_lookup(lookup);
  start.tasks.spawn("lan discovery", run_lan_discovery(lookup, start.endpoint, start.handler, start.state.nearby));
}

}  // namespace spindlecrest::net
