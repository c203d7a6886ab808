// key_status, unlock, setup_identity, start_new_identity, set_master_password, remove_master_password, get_profile,
// update_profile.
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "security/identity_setup.hpp"
#include "security/profile.hpp"
#include "security/unlock.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

namespace {

// Moves a password argument into a wiping buffer.
std::optional<SecretString> secret_arg(std::optional<std::string> text) {
  // Absent stays absent, so the called function can tell "no password sent" from a password that
  // was sent.
  if (!text) return std::nullopt;
  return SecretString(std::move(*text));
}

}  // namespace

void register_security_commands(Dispatcher& d) {
  // The status is computed without awaiting anything, so this handler is registered with add_main
  // while the others here are tasks.
  d.add_main("key_status", [](CommandContext& c) -> Json { return status_json(security_status(c.state)); });

  d.add_task("unlock", [](CommandContext& c) -> Task<Json> {
    // Wrapped at once, so the password is handed on as a SecretString and not as a plain string.
    auto password = SecretString(c.args.required<std::string>("password"));
    co_return co_await unlock(c.state, std::move(password));
  });
  d.add_task("setup_identity", [](CommandContext& c) -> Task<Json> {
    // The password is optional here: an identity can be set up without sending one.
    auto password = secret_arg(c.args.optional<std::string>("password"));
    co_return co_await setup_identity(c.state, std::move(password));
  });
  d.add_task("start_new_identity",
             [](CommandContext& c) -> Task<Json> { co_return co_await start_new_identity(c.state); });
  d.add_task("set_master_password", [](CommandContext& c) -> Task<Json> {
    // Optional, since there may be no current password when the first one is set. Whether its
    // absence is acceptable is left to set_master_password.
    auto current = secret_arg(c.args.optional<std::string>("current"));
    auto password = SecretString(c.args.required<std::string>("password"));
    co_return co_await set_master_password(c.state, std::move(current), std::move(password));
  });
  d.add_task("remove_master_password", [](CommandContext& c) -> Task<Json> {
    // Required here, unlike in set_master_password: a request that leaves out the current password
    // fails before remove_master_password is called.
    auto current = SecretString(c.args.required<std::string>("current"));
    co_return co_await remove_master_password(c.state, std::move(current));
  });
  d.add_task("get_profile", [](CommandContext& c) -> Task<Json> { co_return co_await get_profile(c.state); });
  d.add_task("update_profile", [](CommandContext& c) -> Task<Json> {
    auto name = c.args.required<std::string>("displayName");
    co_return co_await update_profile(c.state, std::move(name));
  });
}

}  // namespace spindlecrest
