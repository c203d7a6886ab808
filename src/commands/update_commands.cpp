// check_for_update, update_status, configure_updates and install_update.
#include <stdexcept>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "state/app_state.hpp"
#include "updates/updates.hpp"

namespace spindlecrest {

namespace {

// A type of its own, so that required<ChannelArg> can reach the from_json below and its wording of
// the error.
struct ChannelArg {
  updates::UpdateChannel value{};
};

// A value that is not a string already fails in get(); only text channel_from_text does not know
// gets the JsonShapeError that quotes it.
void from_json(const Json& j, ChannelArg& out) {
  auto text = j.get<std::string>();
  auto channel = updates::channel_from_text(text);
  if (!channel) throw JsonShapeError(fmt::format("unknown variant `{}`, expected `stable` or `beta`", text));
  out.value = *channel;
}

// state.updates must be set before any of these commands runs.
updates::Updates& updates_of(CommandContext& c) { return *c.state.updates; }

}  // namespace

void register_update_commands(Dispatcher& d) {
  d.add_task("check_for_update", [](CommandContext& c) -> Task<Json> {
    auto found = co_await updates::run_update_check(c.state, updates_of(c));
    // Finding no update is a normal answer, sent as null rather than raised as an error.
    co_return found ? updates::available_update_json(*found) : Json(nullptr);
  });
  d.add_task("update_status", [](CommandContext& c) -> Task<Json> {
    co_return co_await updates::update_status_of(c.state, updates_of(c));
  });
  d.add_task("configure_updates", [](CommandContext& c) -> Task<Json> {
    // Both arguments are read before configure_updates is called, so a bad channel changes nothing
    // here.
    auto enabled = c.args.required<bool>("enabled");
    auto channel = c.args.required<ChannelArg>("channel").value;
    co_return co_await updates::configure_updates(c.state, updates_of(c), enabled, channel);
  });
  d.add_task("install_update", [](CommandContext& c) -> Task<Json> {
    auto channel = c.args.channel("channel");
    co_await updates::install_update(c.state, updates_of(c), std::move(channel));
    co_return nullptr;
  });
}

}  // namespace spindlecrest
