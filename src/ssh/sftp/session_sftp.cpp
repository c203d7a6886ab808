/*
 * Opens a session's SFTP client on first use, keeps it in the slot for later callers, and turns
 * SFTP failures into the error texts users see. Opening and closing both hold the slot's lock, so
 * they can't overlap, and the slot holds either nothing or a client that has fully started. The
 * error functions build on each other: sftp_failure unpacks an exception pointer and hands an
 * SftpError to sftp_error_message, while sftp_io_failure words the same failures as I/O errors.
 */
#include "ssh/sftp/session_sftp.hpp"

#include "core/text.hpp"
#include "ssh/client.hpp"
#include "ssh/session.hpp"

namespace spindlecrest::ssh::sftp {

Task<std::shared_ptr<SftpClient>> sftp_session(SftpSlot& slot, std::function<std::shared_ptr<Client>()> handle,
                                               std::string subsystem) {
  // Held across the whole opening, so a second caller waits and then finds the client in the slot
  // instead of opening another channel.
  auto guard = co_await slot.lock.lock();
  if (slot.client) co_return slot.client;
  auto client = handle();
  auto channel = co_await client->open_session();
  try {
    co_await channel->request_subsystem(subsystem);
  } catch (const AppError& e) {
    throw AppError::ssh("The server doesn't offer SFTP (" + e.text() + ")");
  }
  std::shared_ptr<SftpClient> sftp;
  try {
    sftp = co_await SftpClient::start(channel_byte_stream(channel), kHandshakeTimeout);
  } catch (...) {
    throw AppError::ssh("The server doesn't offer SFTP (" + sftp_failure(std::current_exception()).display() + ")");
  }
  sftp->set_timeout(kRequestTimeout);
  // Stored only after the start succeeded: an exception from an earlier step leaves the slot empty
  // and the next call tries again.
  slot.client = sftp;
  co_return sftp;
}

Task<std::shared_ptr<SftpClient>> sftp_session(std::shared_ptr<Session> session) {
  std::function<std::shared_ptr<Client>()> handle = [session] { return session_handle(*session); };
  co_return co_await sftp_session(session->sftp, std::move(handle));
}

Task<void> close_sftp(SftpSlot& slot) {
  auto guard = co_await slot.lock.lock();
  auto client = std::move(slot.client);
  slot.client.reset();
  if (client) client->close();
}

AppError sftp_error_message(const SftpError& error, std::string_view path) {
  // The server's answer about a file, or a folder too large: about that path. A failure of the
  // channel is about no path.
  bool about_path = error.kind() == SftpError::Status || error.kind() == SftpError::Limit;
  if (!path.empty() && about_path) {
    // Calls itself without a path for the bare text, then appends the path: kNoSuchFile for /tmp/a
    // gives "No such file or directory: /tmp/a".
    return AppError::ssh(sftp_error_message(error).text() + ": " + replace_invalid_utf8(path));
  }
  switch (error.kind()) {
    case SftpError::Timeout: return AppError::ssh("The server stopped responding");
    case SftpError::Status:
      // These two codes keep their fixed texts whatever message the server sent; the others prefer
      // its message and fall back to the code's name.
      if (error.code() == kNoSuchFile) return AppError::ssh("No such file or directory");
      if (error.code() == kPermissionDenied) return AppError::ssh("Permission denied");
      if (!error.message().empty()) return AppError::ssh(error.message());
      switch (error.code()) {
        case kOk: return AppError::ssh("Ok");
        case kEof: return AppError::ssh("Eof");
        default: return AppError::ssh(status_name(error.code()));
      }
    case SftpError::Io: return AppError::ssh("I/O: " + error.explanation());
    case SftpError::Limit: return AppError::ssh(error.explanation());
    case SftpError::Unexpected: return AppError::ssh("Unexpected packet");
    case SftpError::Protocol:
    case SftpError::Closed: break;
  }
  return AppError::ssh(error.explanation());
}

AppError sftp_failure(std::exception_ptr error, std::string_view path) {
  try {
    std::rethrow_exception(error);
  } catch (const SftpError& e) {
    return sftp_error_message(e, path);
  } catch (const AppError& e) {
    return e;
  }
}

AppError sftp_io_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SftpError& e) {
    return AppError::io(e.explanation());
  } catch (const AppError& e) {
    // An error that is already Io passes unchanged, so it isn't wrapped twice.
    return e.kind() == ErrorKind::Io ? e : AppError::io(e.text());
  }
}

std::string join_remote(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty `dir` also gets the slash: "" and "a" give "/a".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace spindlecrest::ssh::sftp
