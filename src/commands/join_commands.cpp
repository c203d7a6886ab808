// join_team.
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "net/join/join.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

void register_join_commands(Dispatcher& d) {
  d.add_task("join_team", [](CommandContext& c) -> Task<Json> {
    auto token = c.args.required<std::string>("token");
    // The reply is built only once the join has finished; if join_team throws, the command fails
    // and no team is returned.
    auto team = co_await net::join_team(c.state, std::move(token));
    co_return Json(team);
  });
}

}  // namespace spindlecrest
