// ssh_forward_add, ssh_forward_start, ssh_forward_stop and ssh_forward_remove.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "ssh/forward/forward_list.hpp"
#include "ssh/session.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

// Each handler looks its session up again by id through live_session, so no session object is kept
// between commands. An error thrown by that lookup ends the command before any forward is touched.
void register_forward_commands(Dispatcher& d) {
  d.add_task("ssh_forward_add", [](CommandContext& c) -> Task<Json> {
    auto session_id = c.args.required<std::string>("sessionId");
    auto forward = c.args.required<PortForward>("forward");
    auto session = live_session(*c.state.sessions, session_id);
    // What gets registered is the result of validate_forward, not the raw argument. Registration
    // has to come first because start_forward takes the id it yields.
    auto id = register_forward(*session, validate_forward(forward), false);
    co_await start_forward(session, id);
    // This id is what the caller passes as "forwardId" to the start, stop and remove commands. It
    // is sent only after start_forward has finished without throwing.
    co_return Json(id);
  });
  d.add_task("ssh_forward_start", [](CommandContext& c) -> Task<Json> {
    auto session_id = c.args.required<std::string>("sessionId");
    auto forward_id = c.args.required<std::string>("forwardId");
    co_await start_forward(live_session(*c.state.sessions, session_id), forward_id);
    co_return nullptr;
  });
  d.add_task("ssh_forward_stop", [](CommandContext& c) -> Task<Json> {
    auto session_id = c.args.required<std::string>("sessionId");
    auto forward_id = c.args.required<std::string>("forwardId");
    co_await stop_forward(live_session(*c.state.sessions, session_id), forward_id);
    co_return nullptr;
  });
  d.add_task("ssh_forward_remove", [](CommandContext& c) -> Task<Json> {
    auto session_id = c.args.required<std::string>("sessionId");
    auto forward_id = c.args.required<std::string>("forwardId");
    co_await remove_forward(live_session(*c.state.sessions, session_id), forward_id);
    co_return nullptr;
  });
}

}  // namespace spindlecrest
