#include "ssh/session_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "records/connections.hpp"
#include "ssh/client.hpp"
#include "ssh/connect.hpp"

namespace spindlecrest {

namespace {

constexpr const char* kTerminalType = "xterm-256color";

std::uint32_t at_least_one(std::uint32_t v) { return v == 0 ? 1 : v; }

std::string exit_text(std::optional<std::uint32_t> status) {
  return status ? "Some(" + std::to_string(*status) + ")" : "None";
}

// Passes the shell's output to the page until the channel ends, then wakes the loop.
Task<void> pump_output(std::shared_ptr<ssh::ChannelStream> shell, std::shared_ptr<Channel> channel,
                       std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<CommandQueue> commands) {
  try {
    while (true) {
      auto chunk = co_await shell->read_some(1 << 20);
      if (chunk.empty()) break;
      send_output(*channel, chunk);
    }
  } catch (const AppError&) {
    // The connection has gone: the loop ends normally.
  }
  done->store(true);
  commands->signal().notify();
}

struct Connected {
  std::vector<std::shared_ptr<ssh::Client>> jumps;
  std::shared_ptr<ssh::Client> target;
  std::shared_ptr<ssh::ChannelStream> shell;
};

}  // namespace

Task<void> teardown_session(Session& session) {
  co_await stop_all_forwards(session);
  std::shared_ptr<ssh::Client> target;
  target.swap(*session.target.lock());
  if (target) co_await target->disconnect();
}

void start_session_task(SessionTaskInput input) {
  std::string name = "ssh session " + input.session_id;
  spawn_task(std::move(name), run_session(std::move(input)));
}

Task<void> run_session(SessionTaskInput in) {
  auto& session = *in.session;
  std::optional<AppError> error;
  std::optional<std::uint32_t> exit_status;
  Connected c;
  try {
    c.jumps = co_await connect_and_authenticate(in.session, in.hops, in.registry->settings);
    if (c.jumps.empty()) throw AppError::ssh("Cancelled");
    c.target = c.jumps.back();
    c.jumps.pop_back();
    *session.target.lock() = c.target;
    c.shell = co_await c.target->open_session();
    co_await c.shell->request_pty(kTerminalType, at_least_one(in.size.cols), at_least_one(in.size.rows));
    if (!co_await c.shell->request_shell()) throw AppError::ssh("The server refused to start a shell");
    try {
      co_await record_connect(*session.db, in.connection_id);
    } catch (const AppError& e) {
      log::warn(log::kSshSession, "could not record connection use: {}", e.display());
    }
    if (!session.mark_connected()) {
      // Closed while connecting: stop without a word; dropping the handles closes everything.
      session.target.lock()->reset();
      co_return;
    }
    log::info(log::kSshSession, "ssh: connected to {}", in.label);
    send_session_event(*session.channel, connected_event());
    co_await start_saved_forwards(in.session, in.hops.back().saved_forwards);

    auto shell_done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(co_await asio::this_coro::executor, pump_output(c.shell, session.channel, shell_done, in.commands),
                   asio::detached);
    while (true) {
      if (auto command = in.commands->try_next()) {
        if (command->kind == SessionCommand::Data) {
          co_await c.shell->write(std::move(command->data));
        } else {
          co_await c.shell->change_pty_size(at_least_one(command->cols), at_least_one(command->rows));
        }
        continue;
      }
      if (shell_done->load() || in.commands->ended()) break;
      co_await in.commands->signal().wait();
    }
    try {
      exit_status = (co_await c.shell->events()).exit_status;
    } catch (const AppError&) {
    }
    in.commands->close_receiving();
    co_await teardown_session(session);
    for (auto it = c.jumps.rbegin(); it != c.jumps.rend(); ++it) co_await (*it)->disconnect();
  } catch (const AppError& e) {
    error = e;
  }
  in.commands->close_receiving();
  if (session.aborted()) {
    session.target.lock()->reset();
    co_return;
  }
  // After an error the jump hosts are only dropped.
  c.shell.reset();
  c.target.reset();
  c.jumps.clear();
  co_await teardown_session(session);
  {
    auto entries = in.registry->entries.lock();
    auto it = entries->find(in.session_id);
    if (it != entries->end() && it->second.session == in.session) entries->erase(it);
  }
  if (error) {
    log::warn(log::kSsh, "ssh {}: {} failed: {}", in.session_id, in.label, error->display());
    send_session_event(*session.channel, closed_event(error->display(), std::nullopt));
  } else {
    log::info(log::kSsh, "ssh {}: {} closed (exit status {})", in.session_id, in.label, exit_text(exit_status));
    send_session_event(*session.channel, closed_event(std::nullopt, exit_status));
  }
}

}  // namespace spindlecrest
