// get_settings and save_settings.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

void register_settings_commands(Dispatcher& d) {
  // Settings are loaded through the database on each call; this handler keeps no copy.
  d.add_task("get_settings",
             [](CommandContext& c) -> Task<Json> { co_return Json(co_await settings::load_settings(*c.state.db)); });
  d.add_task("save_settings", [](CommandContext& c) -> Task<Json> {
    auto input = c.args.required<settings::Settings>("settings");
    // The reply is what save_settings returns, not an echo of the input, so callers should take
    // their new state from it.
    co_return Json(co_await settings::save_settings(*c.state.db, std::move(input)));
  });
}

}  // namespace spindlecrest
