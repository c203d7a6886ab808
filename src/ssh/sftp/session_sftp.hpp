// The SFTP client of a live session: opened on first use over a session channel of the
// session's connection and shared by every later SFTP request until the session ends. Also the
// one mapping of SFTP failures to the texts users see, and the remote path join.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "ssh/sftp/client.hpp"
#include "ssh/sftp/sftp_slot.hpp"

namespace spindlecrest {
struct Session;
}
namespace spindlecrest::ssh {
class Client;
}

namespace spindlecrest::ssh::sftp {

constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::seconds kRequestTimeout{30};

// The slot's client, opening it first when the slot is empty. `handle` gives the session's
// connected client (or throws "Not connected"). A failed opening leaves the slot empty.
Task<std::shared_ptr<SftpClient>> sftp_session(SftpSlot& slot, std::function<std::shared_ptr<Client>()> handle,
                                               std::string subsystem = "sftp");
// The live session's client (its handle from session_handle).
Task<std::shared_ptr<SftpClient>> sftp_session(std::shared_ptr<Session> session);
// Empties the slot and ends its client (the session's teardown).
Task<void> close_sftp(SftpSlot& slot);

// The Ssh error users see for a failure of the SFTP client; the server's refusal names the remote
// path it is about when there is one: "Permission denied: /etc/shadow".
AppError sftp_error_message(const SftpError& error, std::string_view path = {});
// The same for whatever an SFTP request threw: AppErrors pass unchanged.
AppError sftp_failure(std::exception_ptr error, std::string_view path = {});
// The client's own description of a failure, inside "io error: {}" texts.
AppError sftp_io_failure(std::exception_ptr error);

// `dir` and `name` joined with one "/" unless `dir` ends with one; nothing else is normalised.
std::string join_remote(std::string_view dir, std::string_view name);

}  // namespace spindlecrest::ssh::sftp
