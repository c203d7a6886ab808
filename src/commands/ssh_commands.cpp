// list_known_hosts, delete_known_host, add_cert_authority, set_os_override, system_ssh_command and
// open_in_system_terminal.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/os_detect.hpp"
#include "ssh/system_terminal.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

void register_ssh_commands(Dispatcher& d) {
  d.add_task("list_known_hosts", [](CommandContext& c) -> Task<Json> {
    // An absent team id is passed on as absent and not replaced by a default, so list_known_hosts
    // decides what that covers.
    auto team_id = c.args.optional<std::string>("teamId");
    co_return Json(co_await list_known_hosts(*c.state.db, std::move(team_id)));
  });
  // This command and add_cert_authority are registered with add_write; the others in this function
  // use add_task.
  d.add_write("delete_known_host", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("id");
    co_await delete_known_host(*c.state.db, id);
    co_return nullptr;
  });
  d.add_write("add_cert_authority", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.optional<std::string>("teamId");
    auto public_key = c.args.required<std::string>("publicKey");
    // The patterns arrive as one string and are passed on unsplit.
    auto patterns = c.args.required<std::string>("patterns");
    co_return Json(co_await add_cert_authority(*c.state.db, team_id, public_key, patterns));
  });
  d.add_task("set_os_override", [](CommandContext& c) -> Task<Json> {
    auto ids = c.args.required<std::vector<std::string>>("ids");
    // Only the list of ids is required. A missing "os" reaches set_os_override as an empty
    // optional, not as an empty string.
    auto os = c.args.optional<std::string>("os");
    // One call covers the whole list, so the same value applies to all the ids in a request.
    co_await set_os_override(*c.state.db, std::move(ids), std::move(os));
    co_return nullptr;
  });
  d.add_task("system_ssh_command", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("connectionId");
    // The command is returned to the caller as data. The next handler takes the same argument but
    // replies with null.
    co_return Json(co_await system_ssh_command(*c.state.db, std::move(id)));
  });
  d.add_task("open_in_system_terminal", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("connectionId");
    co_await open_in_system_terminal(*c.state.db, std::move(id));
    co_return nullptr;
  });
}

}  // namespace spindlecrest
