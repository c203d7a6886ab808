/*
 * Asks the server to listen, and connects each channel it sends back to the destination held for
 * that port. The handler set on the client looks the port up in the session's forward list and
 * spawns a coroutine that connects and copies. A slot must therefore hold its remote listen before
 * its connections can be matched, and the bind address plays no part in the match.
 */
#include "ssh/forward/remote.hpp"

#include <fmt/format.h>
#include <boost/asio/strand.hpp>

#include "core/app_error.hpp"
#include "ssh/client.hpp"
#include "ssh/forward/pipe.hpp"
#include "ssh/session.hpp"

namespace spindlecrest::ssh {

namespace {

Task<void> forwarded_connection(std::shared_ptr<ChannelStream> channel, RemoteTarget target,
                                std::shared_ptr<Session> session) {
  // Optional because the socket is made inside the try block but used after it.
  std::optional<Tcp::socket> socket;
  try {
    socket.emplace(co_await connect_host(target.dest_host, target.dest_port));
  } catch (const AppError& e) {
    // The failure is recorded against the forward's id; returning then drops this coroutine's hold
    // on the channel.
    set_forward_error(*session, target.id,
                      fmt::format("Could not connect to {}:{}: {}", target.dest_host, target.dest_port, e.text()));
    co_return;
  }
  // The session is needed only for a report.
  session.reset();
  co_await copy_both_ways(*socket, std::move(channel));
}

}  // namespace

Task<RemoteListen> request_remote_listen(Client& client, const PortForward& forward) {
  // The returned pair holds the address actually sent, with "localhost" filled in, because a later
  // cancel has to name the same address and port.
  RemoteListen listen{forward.bind_host.empty() ? "localhost" : forward.bind_host, forward.bind_port};
  try {
    co_await client.listen_forward(listen.address, static_cast<int>(listen.port));
  } catch (const AppError& e) {
    throw AppError::ssh(fmt::format("The server refused to listen on {}:{} ({}); it may be in use or not allowed",
                                    listen.address, listen.port, e.text()));
  }
  co_return listen;
}

Task<void> cancel_remote_listen(Client& client, RemoteListen listen) {
  try {
    co_await client.cancel_forward(listen.address, static_cast<int>(listen.port));
  } catch (const AppError&) {
  }
}

std::optional<RemoteTarget> find_remote_forward(Session& session, std::uint32_t port) {
  auto list = session.forwards.state.lock();
  for (const auto& slot : list->slots) {
    if (slot.remote && slot.remote->port == port) {
      // Copied out while the list is locked, so the target stays valid if the slot is changed or
      // removed during the connection.
      return RemoteTarget{slot.entry.id, slot.entry.forward.dest_host, slot.entry.forward.dest_port};
    }
  }
  return std::nullopt;
}

void install_forwarded_handler(Client& client, std::weak_ptr<Session> weak) {
  // The capture is weak so that the handler, which lives in the client, doesn't keep the session
  // alive.
  client.set_forwarded_handler([weak](std::shared_ptr<ChannelStream> channel, int port) {
    auto session = weak.lock();
    // Dropping the stream abandons the channel.
    if (!session || port < 0) return;
    // Negative ports were turned away above; cast to unsigned, -1 would become 4294967295.
    auto target = find_remote_forward(*session, static_cast<std::uint32_t>(port));
    if (!target) return;
    // On a strand of its own: the two directions share the socket.
    asio::co_spawn(asio::make_strand(Runtime::get().executor()),
                   forwarded_connection(std::move(channel), std::move(*target), session),
                   [](std::exception_ptr e) { report_task_failure("forwarded connection", e); });
  });
}

}  // namespace spindlecrest::ssh
