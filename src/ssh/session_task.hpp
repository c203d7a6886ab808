// The task of one session: connect every hop, open the terminal on the target, report
// "connected", carry input and output until either side ends, then tear down and report "closed".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ssh/hop.hpp"
#include "ssh/session.hpp"

namespace spindlecrest {

struct SessionTaskInput {
  std::string connection_id;
  std::vector<Hop> hops;
  std::string session_id;
  std::string label;
  std::shared_ptr<Session> session;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<SessionRegistry> registry;
  TermSize size;
};

// Starts run_session on the runtime.
void start_session_task(SessionTaskInput input);
Task<void> run_session(SessionTaskInput input);

// Releases the session's target connection (disconnecting it); never fails.
Task<void> teardown_session(Session& session);

}  // namespace spindlecrest
