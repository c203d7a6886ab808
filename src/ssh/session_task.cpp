#include "ssh/session_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <random>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "records/connections.hpp"
#include "ssh/client.hpp"
#include "ssh/connect.hpp"
#include "ssh/detect_os.hpp"
#include "ssh/output_pace.hpp"
#include "ssh/sftp/session_sftp.hpp"

namespace spindlecrest {

namespace {

constexpr const char* kTerminalType = "xterm-256color";

std::uint32_t at_least_one(std::uint32_t v) { return v == 0 ? 1 : v; }

std::string exit_text(std::optional<std::uint32_t> status) {
  return status ? "Some(" + std::to_string(*status) + ")" : "None";
}

// What the loop learns from the shell channel, set by its watchers.
struct ShellState {
  static constexpr int kPending = 0;
  static constexpr int kAccepted = 1;
  static constexpr int kRefused = 2;
  static constexpr int kFailed = 3;
  std::atomic<int> reply{kPending};
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::optional<std::uint32_t> exit_status;
  // The connection ended under the channel: why.
  std::optional<std::string> lost;
};

// libssh keeps one pending request per channel and has no reply callback: the shell's reply is
// collected beside the loop.
Task<void> watch_shell_reply(std::shared_ptr<ssh::ChannelStream> shell, std::shared_ptr<ShellState> state,
                             std::shared_ptr<CommandQueue> commands) {
  try {
    state->reply = co_await shell->request_shell() ? ShellState::kAccepted : ShellState::kRefused;
  } catch (const AppError&) {
    // The connection has gone; the close watcher reports it.
    state->reply = ShellState::kFailed;
  }
  commands->signal().notify();
}

Task<void> watch_shell_close(std::shared_ptr<ssh::ChannelStream> shell, std::shared_ptr<ShellState> state,
                             std::shared_ptr<CommandQueue> commands) {
  auto events = co_await shell->wait_closed();
  {
    std::lock_guard lock(state->mutex);
    state->exit_status = events.exit_status;
    state->lost = events.lost;
  }
  state->closed = true;
  commands->signal().notify();
}

Task<void> log_connection_end(std::shared_ptr<ssh::Client> target, std::string session_id) {
  auto reason = co_await target->wait_closed();
  if (!reason.empty()) log::info(log::kSshSession, "ssh {}: connection ended: {}", session_id, log::safe(reason));
}

// A connection that ended without the server closing the shell, as OpenSSH words it: the first
// hop that failed is named (a jump host gone takes the hops behind it).
AppError lost_connection(const std::vector<Hop>& hops, const std::vector<std::shared_ptr<ssh::Client>>& jumps,
                         const std::string& target_reason) {
  std::size_t hop = hops.size() - 1;
  std::string reason = target_reason;
  for (std::size_t i = 0; i < jumps.size() && i < hops.size(); ++i) {
    if (auto failed = jumps[i]->failure()) {
      hop = i;
      reason = *failed;
      break;
    }
  }
  std::string label = hop_label(hops[hop]);
  // The keepalive's own text already says it.
  if (reason.starts_with("Timeout, server ")) return AppError::ssh(reason);
  if (reason == "Socket error: disconnected")
    return AppError::ssh("Connection to " + label + " closed by remote host.");
  return AppError::ssh("Connection to " + label + " lost: " + reason);
}

struct Connected {
  std::vector<std::shared_ptr<ssh::Client>> jumps;
  std::shared_ptr<ssh::Client> target;
  std::shared_ptr<ssh::ChannelStream> shell;
};

}  // namespace

Task<void> teardown_session(Session& session) {
  co_await stop_all_forwards(session);
  co_await ssh::sftp::close_sftp(session.sftp);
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
    // Output goes from the owner thread straight to the page, with the channel's window at most a
    // tenth of a second of the page's pace ahead of what it has rendered (longer while it floods).
    auto page = session.channel;
    auto pace = std::make_shared<OutputPace>([page] { return page->queued_bytes(); }, ssh::kChannelWindow);
    // Named first: g++ 12 destroys lambda temporaries inside a co_await expression twice.
    std::function<void(std::span<const std::uint8_t>)> to_page = [page, pace](std::span<const std::uint8_t> bytes) {
      pace->sent(bytes.size());
      send_output(*page, bytes);
    };
    std::function<bool(std::size_t)> may_take = [pace](std::size_t held) { return pace->may_take(held); };
    co_await c.shell->deliver_to(std::move(to_page), std::move(may_take));
    auto shell = std::make_shared<ShellState>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, watch_shell_reply(c.shell, shell, in.commands), asio::detached);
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
    log::info(log::kSshSession, "ssh: connected to {}", log::safe(in.label));
    send_session_event(*session.channel, connected_event());
    start_os_detection(in.connection_id, in.session, c.target, in.registry->settings.detect_deadline);
    asio::co_spawn(ex, watch_shell_close(c.shell, shell, in.commands), asio::detached);
    asio::co_spawn(ex, log_connection_end(c.target, in.session_id), asio::detached);
    co_await start_saved_forwards(in.session, in.hops.back().saved_forwards);

    // Until the shell's reply is in, a resize only records the latest size.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> held_size;
    std::mt19937 coin(std::random_device{}());
    bool running = true;
    while (running) {
      bool progressed = false;
      bool shell_first = (coin() & 1) != 0;
      for (int turn = 0; turn < 2 && running; ++turn) {
        if ((turn == 0) == shell_first) {
          int reply = shell->reply.load();
          if (reply == ShellState::kRefused) throw AppError::ssh("The server refused to start a shell");
          if (reply == ShellState::kAccepted && held_size) {
            auto [cols, rows] = *std::exchange(held_size, std::nullopt);
            co_await c.shell->change_pty_size(cols, rows);
          }
          if (shell->closed.load()) running = false;
          continue;
        }
        auto command = in.commands->try_next();
        if (!command) {
          if (in.commands->ended()) running = false;
          continue;
        }
        progressed = true;
        if (command->kind == SessionCommand::Data) {
          // A key (or any input) typed during a flood: the output's lead shortens at once.
          pace->typed();
          co_await c.shell->write(std::move(command->data));
        } else if (shell->reply.load() == ShellState::kAccepted) {
          co_await c.shell->change_pty_size(at_least_one(command->cols), at_least_one(command->rows));
        } else {
          held_size.emplace(at_least_one(command->cols), at_least_one(command->rows));
        }
      }
      if (running && !progressed) co_await in.commands->signal().wait();
    }
    if (shell->closed.load()) {
      std::lock_guard lock(shell->mutex);
      if (shell->lost) throw lost_connection(in.hops, c.jumps, *shell->lost);
      exit_status = shell->exit_status;
    } else {
      try {
        exit_status = (co_await c.shell->events()).exit_status;
      } catch (const AppError&) {
      }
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
    log::warn(log::kSsh, "ssh {}: {} failed: {}", in.session_id, log::safe(in.label), log::safe(error->display()));
    send_session_event(*session.channel, closed_event(error->display(), std::nullopt));
  } else {
    log::info(log::kSsh, "ssh {}: {} closed (exit status {})", in.session_id, log::safe(in.label),
              exit_text(exit_status));
    send_session_event(*session.channel, closed_event(std::nullopt, exit_status));
  }
}

}  // namespace spindlecrest
