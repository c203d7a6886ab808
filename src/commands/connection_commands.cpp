// list_connections, create_connection, update_connection, delete_connections, restore_connections,
// set_favorites, copy_connections.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "records/connections.hpp"
#include "records/copy.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

namespace {

using Ids = std::vector<std::string>;

}  // namespace

void register_connection_commands(Dispatcher& d) {
  // Registered as text: the list is passed on as ready JSON, with no Json value built first. A
  // missing or null teamId arrives as nullopt.
  d.add_task_text("list_connections", [](CommandContext& c) -> Task<JsonText> {
    auto team_id = c.args.optional<std::string>("teamId");
    std::string text = co_await list_connections_text(*c.state.db, team_id);
    co_return JsonText{std::move(text)};
  });
  d.add_write("create_connection", [](CommandContext& c) -> Task<Json> {
    auto input = c.args.required<ConnectionInput>("input");
    auto& pool = *c.state.db;
    co_return Json(co_await insert_connection(pool, std::move(input)));
  });
  // Both arguments are read before the database is touched, so a malformed input changes nothing.
  // With both missing, the rejection names id, which is read first.
  d.add_write("update_connection", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("id");
    auto input = c.args.required<ConnectionInput>("input");
    auto& pool = *c.state.db;
    co_return Json(co_await update_connection(pool, std::move(id), std::move(input)));
  });
  // An ids value of ["a", 7] is rejected while it is converted, before any deletion; an empty
  // array passes through as an empty list. Success answers null.
  d.add_write("delete_connections", [](CommandContext& c) -> Task<Json> {
    auto ids = c.args.required<Ids>("ids");
    auto& pool = *c.state.db;
    co_await delete_connections(pool, std::move(ids));
    co_return nullptr;
  });
  d.add_write("restore_connections", [](CommandContext& c) -> Task<Json> {
    auto ids = c.args.required<Ids>("ids");
    auto& pool = *c.state.db;
    co_await restore_connections(pool, std::move(ids));
    co_return nullptr;
  });
  // A plain task, unlike the neighbouring writes: then_sign_changes does not run after it.
  d.add_task("set_favorites", [](CommandContext& c) -> Task<Json> {
    auto ids = c.args.required<Ids>("ids");
    auto favorite = c.args.required<bool>("favorite");
    co_await set_favorites(*c.state.db, std::move(ids), favorite);
    co_return nullptr;
  });
  // teamId is required here, so a missing key or a null rejects the call, where list_connections
  // takes both as not given.
  d.add_write("copy_connections", [](CommandContext& c) -> Task<Json> {
    auto ids = c.args.required<Ids>("ids");
    auto team_id = c.args.required<std::string>("teamId");
    auto& pool = *c.state.db;
    co_return Json(co_await copy_connections(pool, *c.state.vault, std::move(ids), std::move(team_id)));
  });
}

}  // namespace spindlecrest
