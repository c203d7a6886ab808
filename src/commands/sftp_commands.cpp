// sftp_list, sftp_mkdir, sftp_rename, sftp_remove, sftp_transfer and sftp_cancel.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "ssh/session.hpp"
#include "ssh/sftp/remote_files.hpp"
#include "ssh/sftp/session_sftp.hpp"
#include "ssh/sftp/transfer.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

namespace sftp = ssh::sftp;

namespace {

// The live session's SFTP client; the errors of live_session and sftp_session unchanged.
Task<std::shared_ptr<sftp::SftpClient>> session_sftp(AppState& state, const std::string& session_id) {
  // session_id is a reference inside a coroutine, so the caller's string must live until this task
  // finishes. The handlers below meet that by awaiting the task at once with a local id.
  co_return co_await sftp::sftp_session(live_session(*state.sessions, session_id));
}

}  // namespace

void register_sftp_commands(Dispatcher& d) {
  d.add_task("sftp_list", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("sessionId");
    auto path = c.args.required<std::string>("path");
    // The arguments are read before the client is requested, so a missing one fails the command
    // without touching the session. The other tasks in this function keep the same order.
    auto client = co_await session_sftp(c.state, id);
    co_return sftp::to_json(co_await sftp::list_remote_folder(client, std::move(path)));
  });
  d.add_task("sftp_mkdir", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("sessionId");
    auto path = c.args.required<std::string>("path");
    auto client = co_await session_sftp(c.state, id);
    co_await sftp::make_remote_folder(client, std::move(path));
    co_return nullptr;
  });
  d.add_task("sftp_rename", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("sessionId");
    auto from = c.args.required<std::string>("from");
    auto to = c.args.required<std::string>("to");
    auto client = co_await session_sftp(c.state, id);
    // Both paths are plain strings, so swapping them would still compile; the existing path comes
    // first.
    co_await sftp::rename_remote(client, std::move(from), std::move(to));
    co_return nullptr;
  });
  d.add_task("sftp_remove", [](CommandContext& c) -> Task<Json> {
    auto id = c.args.required<std::string>("sessionId");
    auto path = c.args.required<std::string>("path");
    auto client = co_await session_sftp(c.state, id);
    co_await sftp::remove_remote(client, std::move(path));
    co_return nullptr;
  });
  // Starts the transfer and returns without waiting for it, which is why this is a plain handler
  // and not a task.
  d.add_main("sftp_transfer", [](CommandContext& c) -> Json {
    auto id = c.args.required<std::string>("sessionId");
    sftp::TransferRequest request;
    request.direction = c.args.required<sftp::TransferDirection>("direction");
    request.remote_path = c.args.required<std::string>("remotePath");
    request.local_path = c.args.required<std::string>("localPath");
    // Required, so the caller must decide about overwriting; there is no default.
    request.overwrite = c.args.required<bool>("overwrite");
    auto channel = c.args.channel("channel");
    // Looked up now and not inside the source, so an error about the session is reported as the
    // failure of this command.
    auto session = live_session(*c.state.sessions, id);
    // The session is captured by value because the source can be called after this handler has
    // returned and its locals are gone. The SFTP client is requested only when the source is
    // called.
    sftp::ClientSource source = [session]() { return sftp::sftp_session(session); };
    // The result of start_transfer is the whole reply. The request and the channel are moved, so
    // neither may be used here afterwards.
    return sftp::start_transfer(c.state.transfers, std::move(source), std::move(request), std::move(channel));
  });
  d.add_main("sftp_cancel", [](CommandContext& c) -> Json {
    auto id = c.args.required<std::string>("transferId");
    // Takes a transfer id and no session id, since transfers are looked up in their own shared
    // state.
    sftp::cancel_transfer(*c.state.transfers, id);
    return nullptr;
  });
}

}  // namespace spindlecrest
