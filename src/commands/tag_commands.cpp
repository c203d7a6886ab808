// list_tags, create_tag, update_tag, delete_tag, merge_tags, rename_tag_key, bulk_tag_connections.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "records/tags.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

namespace {
using Ids = std::vector<std::string>;
}  // namespace

// Reading uses add_task and each command that changes tags uses add_write; a new changing command
// should follow the same split.
void register_tag_commands(Dispatcher& d) {
  d.add_task("list_tags", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.optional<std::string>("teamId");
    co_return Json(co_await query_tags(*c.state.db, team_id));
  });
  d.add_write("create_tag", [](CommandContext& c) -> Task<Json> {
    auto input = c.args.required<TagInput>("input");
    // Bound to the pool held by the app state, so the reference stays usable while the coroutine
    // is suspended. The other handlers here do the same.
    auto& pool = *c.state.db;
    co_return Json(co_await create_or_revive_tag(pool, std::move(input)));
  });
  d.add_write("update_tag", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("id");
    auto input = c.args.required<TagInput>("input");
    auto& pool = *c.state.db;
    // The id says which tag to edit and the input carries its new content, in the same type that
    // creation uses.
    co_return Json(co_await edit_tag(pool, std::move(id), std::move(input)));
  });
  d.add_write("delete_tag", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("id");
    auto& pool = *c.state.db;
    co_await delete_tag(pool, std::move(id));
    co_return nullptr;
  });
  d.add_write("merge_tags", [](CommandContext& c) -> Task<Json> {
    // Several sources go into one target: ids a and b with target c arrive as the list {a, b} and
    // the single id c.
    auto sources = c.args.required<Ids>("sourceIds");
    auto target = c.args.required<std::string>("targetId");
    auto& pool = *c.state.db;
    co_await merge_tags_into_target(pool, std::move(sources), std::move(target));
    co_return nullptr;
  });
  d.add_write("rename_tag_key", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.optional<std::string>("teamId");
    auto old_key = c.args.required<std::string>("oldKey");
    auto new_key = c.args.required<std::string>("newKey");
    auto& pool = *c.state.db;
    // The old and new keys have the same type, so the compiler would not catch a swap; the old key
    // goes first.
    co_await rename_tag_key(pool, std::move(team_id), std::move(old_key), std::move(new_key));
    co_return nullptr;
  });
  d.add_write("bulk_tag_connections", [](CommandContext& c) -> Task<Json> {
    auto ids = c.args.required<Ids>("connectionIds");
    auto add = c.args.required<Ids>("add");
    // Both lists are required, so a caller that only adds tags must still send "remove".
    auto remove = c.args.required<Ids>("remove");
    auto& pool = *c.state.db;
    // The three lists share one type and are told apart only by position: connections, tags to
    // add, tags to remove.
    co_await bulk_tag_connections(pool, std::move(ids), std::move(add), std::move(remove));
    co_return nullptr;
  });
}

}  // namespace spindlecrest
