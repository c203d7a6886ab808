/*
 * Replaces the node held in state.running, doing so under running_lock. A start dismantles the old
 * node, loads the settings, binds an endpoint, spawns the tasks and the router, and publishes the
 * finished node last, so a reader holding the lock doesn't meet a half-built one. Progress goes
 * out through set_net_state, and an AppError while loading or starting becomes the Error phase
 * instead of reaching the caller. A stop empties the same slot and reports Off, even when nothing
 * was running.
 */
#include "net/node/lifecycle.hpp"

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/seams.hpp"
#include "net/node/node_config.hpp"
#include "net/node/node_tasks.hpp"
#include "net/node/status.hpp"
#include "net/peers/peers.hpp"
#include "net/server/serve.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/time.hpp"

namespace spindlecrest::net {

// Returns shared pointers, so both objects stay alive after the caller lets go of the lock, though
// the node itself may be shut down in the meantime.
NodeHandles running_node(const NetState& state) {
  if (!state.running) throw AppError::net("Peer networking is off");
  return {state.running->router->endpoint(), state.running->handler};
}

// Both parameters are taken by value because the coroutine runs on as a task after the caller's
// own variables are gone.
Task<void> watch_endpoint(std::shared_ptr<p2p::Endpoint> endpoint, std::function<void(bool)> notify) {
  // Not in the loop condition: g++ 12 mishandles a co_await there.
  while (true) {
    bool changed = co_await endpoint->next_change();
    if (!changed) break;
    notify(false);
  }
}

namespace {

std::string_view relay_log_text(p2p::RelayMode mode) {
  switch (mode) {
    case p2p::RelayMode::Off: return "Off";
    case p2p::RelayMode::Public: return "Public";
    case p2p::RelayMode::Custom: return "Custom";
  }
  return "Off";
}

// Shuts the router down (which closes the endpoint), then aborts the node's tasks.
Task<void> take_down(RunningNode& node) {
  co_await node.router->shutdown();
  if (node.tasks) co_await node.tasks->abort();
}

// Tries the configured port, then port 0, which lets the system choose. If binding 47474 fails,
// the warning is set and the second attempt may land on any free port. An error from the second
// attempt goes to the caller.
std::shared_ptr<p2p::Endpoint> bind_endpoint(NetState& state, const NetSettings& settings, const p2p::SecretKey& key,
                                             std::optional<std::string>& warning) {
  // Built outside the try, so an invalid relay URL fails the start and isn't taken for a port
  // problem.
  auto config = build_endpoint(settings, key, settings.port, state.loopback_only);
  try {
    SC_SEAM(node_bind);
    return p2p::Endpoint::bind(config);
  } catch (const AppError& e) {
    // With port 0 configured, a second attempt would only repeat the first.
    if (settings.port == 0) throw;
    log::target(log::kNet).warn("could not listen on UDP port {}: {}; picking another", settings.port, e.display());
    warning = fmt::format(
        "UDP port {} is in use, so another port was picked. Devices that added this one by hand need its new "
        "address.",
        settings.port);
  }
  config = build_endpoint(settings, key, 0, state.loopback_only);
  SC_SEAM(node_bind);
  return p2p::Endpoint::bind(config);
}

}  // namespace

Task<void> start_networking(NetState& state) {
  // Held until the coroutine ends, so another start, a stop or network_status waits for the whole
  // restart.
  auto guard = co_await state.running_lock.lock();
  auto old = std::move(state.running);
  state.running.reset();
  // The old node must be down before the new one binds, since both usually want the same UDP port.
  if (old) co_await take_down(*old);
  old.reset();
  state.nearby.lock()->clear();

  NetSettings settings;
  try {
    settings = co_await load_net_settings(*state.pool);
  } catch (const AppError& e) {
    set_net_state(state, NetPhase::Error, e.display(), std::nullopt);
    co_return;
  }
  // Settings that were never stored or can't be parsed arrive as defaults with `enabled` false, so
  // they end here too.
  if (!settings.enabled || !state.vault->vault_is_unlocked()) {
    set_net_state(state, NetPhase::Off, std::nullopt, std::nullopt);
    co_return;
  }
  set_net_state(state, NetPhase::Starting, std::nullopt, std::nullopt);

  std::optional<std::string> warning;
  // C++ allows no co_await inside a catch handler, so the error is carried out of it and the
  // cleanup runs afterwards.
  std::optional<AppError> failure;
  std::shared_ptr<p2p::Endpoint> endpoint;
  auto tasks = std::make_shared<TaskSet>();
  try {
    auto identity = state.vault->vault_identity();
    endpoint = bind_endpoint(state, settings, derive_node_key(*identity), warning);
    // The handler gets a plain pointer to state.pairing, so `state` must outlive it.
    auto handler =
        std::make_shared<SyncProtocol>(SyncProtocol{endpoint->node_id().hex(), state.pool, state.vault,
                                                    state.notify_change, state.sync, &state.pairing, state.clock});
    NodeStart node{state, settings, endpoint, handler, *tasks, warning};
    if (state.spawn_sync_loop) start_sync_loop(node);
    start_lan_discovery(node);
    tasks->spawn("endpoint watcher", watch_endpoint(endpoint, state.notify_change));
    auto router = p2p::Router::spawn(
        endpoint, kSyncAlpn, [handler, delivery = state.timings.refusal_delivery](p2p::Connection conn) {
          return serve_connection(std::move(conn), handler, {.refusal_delivery = delivery});
        });
    auto bound = endpoint->bound_sockets();
    auto v4 = std::find_if(bound.begin(), bound.end(), [](const p2p::UdpAddr& b) { return b.address().is_v4(); });
    log::target(log::kNet).info("peer networking on: node {}, UDP port {}, LAN discovery {}, relay {}",
                                endpoint->node_id().hex(), v4 != bound.end() ? std::to_string(v4->port()) : "none",
                                settings.discovery ? "true" : "false", relay_log_text(settings.relay));
    // Published only once every step that can fail the start is done; an error before this leaves
    // the slot empty.
    state.running = std::make_shared<RunningNode>(RunningNode{router, handler, tasks});
    set_net_state(state, NetPhase::Online, std::nullopt, warning);
  } catch (const AppError& e) {
    failure = e;
  }
  if (failure) {
    log::target(log::kNet).error("could not start peer networking: {}", log::safe(failure->display()));
    set_net_state(state, NetPhase::Error, failure->display(), std::nullopt);
    // The endpoint is null if the bind itself failed. If a later step failed, it is open and tasks
    // may already be running, so both are undone.
    if (endpoint) co_await endpoint->close();
    co_await tasks->abort();
  }
  try {
    // Runs after a failed start as well; an error in the prune leaves the phase as it is.
    auto stale = std::chrono::duration_cast<std::chrono::milliseconds>(state.timings.stale_peer).count();
    co_await peers::prune_stale_peers(*state.pool, now_ms() - stale);
  } catch (const AppError&) {
  }
}

Task<void> stop_networking(NetState& state) {
  {
    auto guard = co_await state.running_lock.lock();
    auto node = std::move(state.running);
    state.running.reset();
    if (node) {
      log::target(log::kNet).info("peer networking off");
      co_await take_down(*node);
    }
  }
  state.nearby.lock()->clear();
  set_net_state(state, NetPhase::Off, std::nullopt, std::nullopt);
}

}  // namespace spindlecrest::net
