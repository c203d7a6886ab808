// list_teams.
#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "db/teams.hpp"

namespace spindlecrest {

void register_team_commands(Dispatcher& d) {
  d.add_task("list_teams", [](CommandContext& c) -> Task<Json> {
    Json out = Json::array();
    for (const auto& team : co_await db::query_teams(*c.state.db)) out.push_back(db::team_json(team));
    co_return out;
  });
}

}  // namespace spindlecrest
