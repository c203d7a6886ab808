// The peer address book.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "net/address_book/address_book.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

void register_peer_commands(Dispatcher& d) {
  d.add_task("add_peer", [](CommandContext& c) -> Task<Json> {
    auto address = c.args.required<std::string>("address");
    // The reply is the converted result of add_peer, not an echo of the address that was sent.
    co_return Json(co_await net::add_peer(c.state, address));
  });
  d.add_task("remove_peer", [](CommandContext& c) -> Task<Json> {
    auto node_id = c.args.required<std::string>("nodeId");
    // Awaited before the null reply, so a caller that gets null knows the removal ran without
    // throwing.
    co_await net::remove_peer(c.state, node_id);
    co_return nullptr;
  });
  d.add_task("list_peers",
             [](CommandContext& c) -> Task<Json> { co_return Json(co_await net::list_peer_infos(c.state)); });
  d.add_task("contact_peer", [](CommandContext& c) -> Task<Json> {
    auto node_id = c.args.required<std::string>("nodeId");
    // The reply waits for contact_peer_now to finish and carries its result.
    co_return Json(co_await net::contact_peer_now(c.state, node_id));
  });
}

}  // namespace spindlecrest
