// list_teams, rotate_team_key.
#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/log.hpp"
#include "db/teams.hpp"
#include "membership/keys.hpp"

namespace spindlecrest {

void register_team_commands(Dispatcher& d) {
  d.add_task("list_teams", [](CommandContext& c) -> Task<Json> {
    Json out = Json::array();
    for (const auto& team : co_await db::query_teams(*c.state.db)) out.push_back(db::team_json(team));
    co_return out;
  });
  d.add_task("rotate_team_key", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    co_await db::require_admin(*c.state.db, team_id);
    co_await membership::rotate_workspace_key(*c.state.db, *c.state.vault, team_id);
    log::info(log::kMembership, "team {}: workspace key rotated", team_id);
    co_await membership::maintain_team_keys(c.state, team_id);
    c.state.net.sync->wake.notify();
    co_return nullptr;
  });
}

}  // namespace spindlecrest
