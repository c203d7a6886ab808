#include "net/node/lifecycle.hpp"

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "net/node/status.hpp"

namespace spindlecrest::net {

NodeHandles running_node(const NetState& state) {
  if (!state.running) throw AppError::net("Peer networking is off");
  return {state.running->router->endpoint(), state.running->handler};
}

Task<void> watch_endpoint(std::shared_ptr<p2p::Endpoint> endpoint, std::function<void(bool)> notify) {
  // Not in the loop condition: g++ 12 mishandles a co_await there.
  while (true) {
    bool changed = co_await endpoint->next_change();
    if (!changed) break;
    notify(false);
  }
}

Task<void> stop_networking(NetState& state) {
  {
    auto guard = co_await state.running_lock.lock();
    auto node = std::move(state.running);
    state.running.reset();
    if (node) {
      log::target(log::kNet).info("peer networking off");
      co_await node->router->shutdown();
    }
  }
  state.nearby.lock()->clear();
  set_net_state(state, NetPhase::Off, std::nullopt, std::nullopt);
}

}  // namespace spindlecrest::net
