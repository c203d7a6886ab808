// list_smart_views, create_smart_view, update_smart_view, delete_smart_view (device-local).
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "records/smart_views.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

void register_smart_view_commands(Dispatcher& d) {
  d.add_task("list_smart_views",
             [](CommandContext& c) -> Task<Json> { co_return Json(co_await list_smart_views(*c.state.db)); });
  // The commands that change smart views are registered with add_task, while those that change
  // tags use add_write.
  d.add_task("create_smart_view", [](CommandContext& c) -> Task<Json> {
    auto input = c.args.required<SmartViewInput>("input");
    // The reply is the result of create_smart_view, not the input sent back.
    co_return Json(co_await create_smart_view(*c.state.db, std::move(input)));
  });
  d.add_task("update_smart_view", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("id");
    // The whole input is required on an update too, in the same shape as for creation, so a caller
    // cannot send only an id and expect defaults.
    auto input = c.args.required<SmartViewInput>("input");
    co_return Json(co_await update_smart_view(*c.state.db, std::move(id), std::move(input)));
  });
  d.add_task("delete_smart_view", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("id");
    co_await delete_smart_view(*c.state.db, std::move(id));
    co_return nullptr;
  });
}

}  // namespace spindlecrest
