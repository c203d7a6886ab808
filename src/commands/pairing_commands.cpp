// show_pairing_code, cancel_pairing, pair_device.
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "net/pairing/code.hpp"
#include "net/pairing/pair_device.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

void register_pairing_commands(Dispatcher& d) {
  d.add_task("show_pairing_code",
             [](CommandContext& c) -> Task<Json> { co_return co_await net::show_pairing_code(c.state.net); });
  // Cancelling is a plain call with nothing to await, so this handler returns Json directly while
  // the two others are coroutines.
  d.add_main("cancel_pairing", [](CommandContext& c) -> Json {
    net::cancel_pairing(c.state.net);
    return nullptr;
  });
  d.add_task("pair_device", [](CommandContext& c) -> Task<Json> {
    auto node_id = c.args.required<std::string>("nodeId");
    auto code = c.args.required<std::string>("code");
    // Required, so the caller has to state the choice; a missing value fails the command and is
    // not taken as false.
    auto keep_data = c.args.required<bool>("keepData");
    // Stays empty when no password was sent, which lets pair_device tell that case from a password
    // that was given.
    std::optional<SecretString> password;
    if (auto text = c.args.optional<std::string>("password")) password = SecretString(std::move(*text));
    auto result =
        co_await net::pair_device(c.state, std::move(node_id), std::move(code), keep_data, std::move(password));
    co_return pair_result_json(result);
  });
}

}  // namespace spindlecrest
