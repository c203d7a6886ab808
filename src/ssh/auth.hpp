// Authentication of one hop: the "none" probe, the automatic try by the hop's secret, then up to
// three interactive attempts; questions go through the session, typed secrets may be saved.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "ssh/client.hpp"
#include "ssh/hop.hpp"
#include "ssh/session.hpp"

namespace spindlecrest {

// Ends authenticated, or throws AppError Ssh ("Cancelled", "Permission denied (...)", the key
// errors) or the connection's error.
Task<void> authenticate(std::shared_ptr<Session> session, const Hop& hop, ssh::Client& client);

// True when an agent key was accepted; `methods` takes the server's list after a refusal. Ssh
// "Could not use the SSH agent: {why}".
Task<bool> agent_auth(ssh::Client& client, std::string user, int& methods);

// The save label of a password question, or none.
std::optional<std::string> password_save_label(const Hop& hop);

// Stores a password typed for `hop` (a new credential linked to the connection when it has none)
// and reports the outcome as a status; never fails.
Task<void> save_typed_password(Session& session, const Hop& hop, const std::string& user, const SecretString& password);

}  // namespace spindlecrest
