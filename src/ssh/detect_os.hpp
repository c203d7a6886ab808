// Remote OS detection once a session's shell is up: one command on a second channel, the result
// stored in the connection's device-local state and told to the page.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "ssh/client.hpp"
#include "ssh/session.hpp"

namespace spindlecrest {

inline constexpr const char* kOsDetectCommand = "uname -s; cat /etc/os-release";

// Never fails: every failure ends it with a log line under spindlecrest_lib::ssh::detect.
Task<void> detect_os(std::string connection_id, std::shared_ptr<Session> session, std::shared_ptr<ssh::Client> target,
                     std::chrono::milliseconds deadline);

// detect_os as a task of its own.
void start_os_detection(std::string connection_id, std::shared_ptr<Session> session,
                        std::shared_ptr<ssh::Client> target, std::chrono::milliseconds deadline);

}  // namespace spindlecrest
