// list_credentials, create_credential, update_credential, delete_credential, reveal_credential
// and load_private_key_file.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "credentials/credentials.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

void register_credential_commands(Dispatcher& d) {
  d.add_task("list_credentials", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.optional<std::string>("teamId");
    co_return Json(co_await list_credentials(*c.state.db, std::move(team_id)));
  });
  // The add_write commands here run then_sign_changes after the body even when it throws, and the
  // caller gets its answer only after that step.
  d.add_write("create_credential", [](CommandContext& c) -> Task<Json> {
    auto input = c.args.required<CredentialInput>("input");
    co_return Json(co_await insert_credential(*c.state.db, *c.state.vault, input));
  });
  d.add_write("update_credential", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("id");
    auto input = c.args.required<CredentialInput>("input");
    co_return Json(co_await update_credential(*c.state.db, *c.state.vault, id, input));
  });
  d.add_write("delete_credential", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("id");
    co_await delete_credential(*c.state.db, id);
    co_return nullptr;
  });
  // The secret leaves as a Json value, which add_task overwrites once the answer text is written.
  // Returning it through add_task_text would skip that wipe.
  d.add_task("reveal_credential", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("id");
    co_return Json(co_await load_credential_secret(*c.state.db, *c.state.vault, id));
  });
  d.add_task("load_private_key_file", [](CommandContext& c) -> Task<Json> {
    auto path = c.args.required<std::string>("path");
    // The closure owns a copy of the path, so it does not depend on this coroutine's local. It is
    // named rather than written inside the co_await, as in Dispatcher::add_write.
    auto read = [path] { return load_private_key_file(path); };
    SecretString text = co_await run_blocking(std::move(read));
    co_return Json(text.str());
  });
}

}  // namespace spindlecrest
