// get_eula_acceptance and accept_eula.
#include "commands/eula_commands.hpp"

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

// The result is an owned copy, so a caller can keep it after its argument is gone.
std::string eula_version(std::string_view version) {
  auto v = trimmed(version);
  // The length is tested after trimming and in bytes: 32 ASCII characters pass, 33 fail, and input
  // made only of blanks fails as empty.
  if (v.empty() || v.size() > 32) throw AppError::validation("Unknown license agreement version");
  return v;
}

void register_eula_commands(Dispatcher& d) {
  d.add_task("get_eula_acceptance", [](CommandContext& c) -> Task<Json> {
    auto stored = co_await settings::get_app_setting(*c.state.db, std::string(settings::keys::kEulaAccepted));
    // Null means that no acceptance is stored. A stored version goes back as it is, with no
    // comparison here.
    co_return stored ? Json(*stored) : Json(nullptr);
  });
  d.add_task("accept_eula", [](CommandContext& c) -> Task<Json> {
    // Checked before the write, so a rejected version leaves the stored one in place.
    auto version = eula_version(c.args.required<std::string>("version"));
    co_await settings::set_app_setting(*c.state.db, std::string(settings::keys::kEulaAccepted), version);
    log::target(log::kCommands).info("license agreement {} accepted", version);
    co_return nullptr;
  });
}

}  // namespace spindlecrest
