// net_status and net_configure.
#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "net/node/configure.hpp"
#include "net/node/node_config.hpp"
#include "net/node/status.hpp"

namespace spindlecrest {

namespace {

struct NetSettingsArg {
  net::NetSettings value;
};

void from_json(const Json& j, NetSettingsArg& out) { out.value = net::net_settings_from_json(j); }

}  // namespace

void register_net_commands(Dispatcher& d) {
  d.add_task("net_status", [](CommandContext& c) -> Task<Json> { co_return co_await net::network_status(c.state.net); });
  d.add_task("net_configure", [](CommandContext& c) -> Task<Json> {
    auto settings = c.args.required<NetSettingsArg>("settings").value;
    co_return co_await net::configure_networking(c.state.net, std::move(settings));
  });
}

}  // namespace spindlecrest
