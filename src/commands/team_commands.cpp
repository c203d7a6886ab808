// Teams, members, keys, invites, the activity feed and the exposure report.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/log.hpp"
#include "db/teams.hpp"
#include "membership/activity.hpp"
#include "membership/exposure.hpp"
#include "membership/invites.hpp"
#include "membership/keys.hpp"
#include "membership/members.hpp"
#include "membership/teams.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

void register_team_commands(Dispatcher& d) {
  d.add_task("create_team", [](CommandContext& c) -> Task<Json> {
    auto name = c.args.required<std::string>("name");
    auto description = c.args.required<std::string>("description");
    // Creation does not wake the sync here, unlike update_team below.
    co_return Json(co_await membership::create_team(*c.state.db, *c.state.vault, name, description));
  });
  d.add_task("update_team", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    auto name = c.args.required<std::string>("name");
    auto description = c.args.required<std::string>("description");
    auto team = co_await membership::update_team(*c.state.db, *c.state.vault, team_id, name, description);
    // Woken only after the update has finished, so the sync does not start from the old values. If
    // update_team throws, this line is not reached.
    wake_sync(c.state.net);
    co_return Json(team);
  });
  d.add_task("list_teams",
             [](CommandContext& c) -> Task<Json> { co_return Json(co_await db::query_teams(*c.state.db)); });
  d.add_task("remove_team_from_device", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    // Replies with null once the removal is done and does not wake the sync.
    co_await membership::remove_team_from_device(*c.state.db, team_id);
    co_return nullptr;
  });

  d.add_task("list_team_members", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    co_return Json(co_await membership::list_team_members(*c.state.db, *c.state.vault, team_id));
  });
  d.add_task("set_member_role", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    auto user_id = c.args.required<std::string>("userId");
    auto role = c.args.required<Role>("role");
    // Receives the whole app state, not just the database and vault as the team edits above do.
    // Any follow-up work on the network side would have to happen inside it, as this handler does
    // not wake the sync.
    co_await membership::set_member_role(c.state, team_id, user_id, role);
    co_return nullptr;
  });
  d.add_task("remove_member", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    auto user_id = c.args.required<std::string>("userId");
    // The result of the removal is sent back to the caller, while leave_team and set_member_role
    // reply with null.
    co_return Json(co_await membership::remove_member(c.state, team_id, user_id));
  });
  d.add_task("leave_team", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    co_await membership::leave_team(c.state, team_id);
    co_return nullptr;
  });

  d.add_task("rotate_team_key", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    // The result is not used, so this check can stop the command only by throwing. It has to stay
    // ahead of the rotation, or the key would change before the caller's role is known.
    co_await db::require_admin(*c.state.db, team_id);
    co_await membership::rotate_workspace_key(*c.state.db, *c.state.vault, team_id);
    // Logged right after the rotation, so the entry is there even if the upkeep in the next step
    // throws.
    log::info(log::kMembership, "team {}: workspace key rotated", team_id);
    // Runs after the rotation, so that it works on the new key and not on the one just replaced.
    co_await membership::maintain_team_keys(c.state, team_id);
    // Comes last, so the sync is woken only when both the rotation and the upkeep are complete.
    wake_sync(c.state.net);
    co_return nullptr;
  });

  d.add_task("create_invite", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    auto role = c.args.required<Role>("role");
    // Read as a signed 64-bit number and passed on as given; limits on the lifetime are up to
    // create_invite.
    auto hours = c.args.required<std::int64_t>("hours");
    co_return co_await membership::create_invite(c.state, team_id, role, hours);
  });
  d.add_task("list_invites", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    // Starts as an array, so a team with no invites gets an empty list and not null.
    Json out = Json::array();
    for (const auto& row : co_await membership::list_invites(*c.state.db, team_id)) {
      // A row for which invite_json yields nothing is left out without an error: three rows with
      // one such row give a list of two.
      if (auto invite = membership::invite_json(row)) out.push_back(std::move(*invite));
    }
    co_return out;
  });
  d.add_task("revoke_invite", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("id");
    co_await membership::revoke_invite(*c.state.db, id);
    co_return nullptr;
  });

  d.add_task("list_activity", [](CommandContext& c) -> Task<Json> {
    // The two optional strings are matched to the filter's fields by position, so a change in the
    // field order would swap them without a compile error.
    membership::ActivityFilter filter{c.args.optional<std::string>("recordId"),
                                      c.args.optional<std::string>("notKeptIn")};
    // A missing limit is passed on as absent; no default is applied here.
    auto limit = c.args.optional<std::int64_t>("limit");
    co_return Json(co_await membership::list_activity(c.state, std::move(filter), limit));
  });

  d.add_task("team_exposure", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    // The report is computed on request from the database, and this handler keeps no result
    // between calls.
    co_return Json(co_await membership::compute_exposure(*c.state.db, team_id));
  });
  d.add_task("dismiss_exposure", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    // Takes only the team id, so a dismissal applies to the team and not to a single entry of the
    // report.
    co_await membership::dismiss_exposure(*c.state.db, team_id);
    co_return nullptr;
  });
}

}  // namespace spindlecrest
