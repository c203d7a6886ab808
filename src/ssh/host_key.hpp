// The host-key decision of one hop: a certificate of a trusted authority decides on its own;
// any other key is accepted when stored for the host and port, else after the user trusts it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "ssh/client.hpp"
#include "ssh/session.hpp"

namespace spindlecrest {

struct HostKeyChecker {
  std::string workspace_id;
  std::string host;
  std::uint16_t port = 22;
  std::vector<std::string> authorities;
  std::weak_ptr<Session> session;
};

// Throws AppError: Ssh "Cancelled" (the session has gone), the certificate's reason, "Host key not
// trusted; connection cancelled", or the store's errors.
Task<void> check_server_key(const HostKeyChecker& checker, const ssh::ServerKey& key);

// Sends the pre-authentication banner exactly as received. Ssh "Cancelled" when the session has gone.
void send_banner(const std::weak_ptr<Session>& session, const std::string& text);

// Runs the outbox flush after a session stored something; a failure is only logged.
Task<void> flush_changes(db::Pool& pool, Vault& vault);

}  // namespace spindlecrest
