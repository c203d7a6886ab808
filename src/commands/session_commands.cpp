// ssh_open, ssh_write, ssh_resize, ssh_reply and ssh_close.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "ssh/hop.hpp"
#include "ssh/session.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

void register_session_commands(Dispatcher& d) {
  d.add_task("ssh_open", [](CommandContext& c) -> Task<Json> {
    auto connection_id = c.args.required<std::string>("connectionId");
    auto size = c.args.required<TermSize>("size");
    // The channel is taken from the arguments by its own accessor and is then moved into the
    // session being opened, so this handler keeps no hold on it.
    auto channel = c.args.channel("channel");
    co_return Json(co_await open_ssh_session(c.state, std::move(connection_id), size, std::move(channel)));
  });
  // From here on the handlers are plain functions registered with add_main. They find the session
  // by id, pass the input on and return null without awaiting anything.
  d.add_main("ssh_write", [](CommandContext& c) -> Json {
    auto id = c.args.required<std::string>("sessionId");
    auto data = c.args.required<std::string>("data");
    write_to_session(*c.state.sessions, id, std::move(data));
    return nullptr;
  });
  d.add_main("ssh_resize", [](CommandContext& c) -> Json {
    auto id = c.args.required<std::string>("sessionId");
    auto size = c.args.required<TermSize>("size");
    resize_session(*c.state.sessions, id, size);
    return nullptr;
  });
  d.add_main("ssh_reply", [](CommandContext& c) -> Json {
    auto id = c.args.required<std::string>("sessionId");
    PromptReply reply;
    // Without a "value" argument, reply.value keeps its initial state, so a prompt can be answered
    // without supplying any text.
    if (auto value = c.args.optional<std::string>("value")) reply.value = SecretString(std::move(*value));
    // A missing "save" counts as false, so an answer is marked for saving only when the caller
    // asks for it.
    reply.save = c.args.optional<bool>("save").value_or(false);
    answer_prompt(*c.state.sessions, id, std::move(reply));
    return nullptr;
  });
  d.add_main("ssh_close", [](CommandContext& c) -> Json {
    auto id = c.args.required<std::string>("sessionId");
    close_session(*c.state.sessions, id);
    return nullptr;
  });
}

}  // namespace spindlecrest
