/*
 * Finds out which OS the target host runs and records it for the connection. detect_os first asks
 * should_detect, then opens a channel and lets run_command work as a separate task, so that the
 * wait can end at the deadline while the command is still going. The two share an Output, which
 * detect_os reads only once its done signal has come. The result goes to the database first and to
 * the session's channel after that, so the page is not told of something that could not be stored.
 */
#include "ssh/detect_os.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "settings/settings.hpp"
#include "ssh/os_detect.hpp"

namespace spindlecrest {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Applies to each stream separately, so one run keeps at most 32768 bytes.
constexpr std::size_t kStreamCap = 16384;
constexpr std::int64_t kDay = 86'400'000;

struct Output {
  std::string out;
  std::string err;
  std::optional<std::string> error;
  AsyncSignal done;
};

// Reads one stream to its end, keeping at most the cap and dropping the rest.
Task<void> read_capped(ssh::ChannelStream& channel, int stream, std::string& into) {
  // Gives up after 1,000,000 chunks even if the stream has not ended.
  for (int i = 0; i < 1'000'000; ++i) {
    auto chunk = co_await channel.read_some(65536, stream);
    if (chunk.empty()) co_return;
    // With 16000 bytes held and a chunk of 1000, room is 384 and only that much is appended. The
    // inner min keeps the unsigned subtraction from wrapping.
    std::size_t room = kStreamCap - std::min(kStreamCap, into.size());
    into.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(std::min(room, chunk.size())));
  }
}

Task<void> run_command(std::shared_ptr<ssh::ChannelStream> channel, std::shared_ptr<Output> result) {
  try {
    bool ran = false;
    try {
      ran = co_await channel->try_exec(kOsDetectCommand);
    } catch (const AppError& e) {
      throw AppError::ssh("the command could not be sent: " + e.display());
    }
    if (!ran) throw AppError::ssh("the server refused the command");
    // Both streams at once: a command that fills one cannot hold up the other.
    co_await (read_capped(*channel, 0, result->out) && read_capped(*channel, 1, result->err));
  } catch (const AppError& e) {
    result->error = e.display();
  }
  // Comes last, after error is set, because the waiter reads the Output as soon as it wakes.
  result->done.notify();
}

Task<bool> should_detect(db::Pool& pool, const std::string& connection_id) {
  try {
    if (!co_await settings::get_bool_setting(pool, "settings.os_detection", true)) co_return false;
  } catch (const AppError& e) {
    log::warn(log::kSshDetect, "could not read settings: {}", e.display());
    co_return false;
  }
  try {
    auto row = co_await pool.query_opt(
        "SELECT os_override, os_detected_at FROM connection_local_state WHERE connection_id = ?", connection_id);
    if (!row) co_return true;
    if (row->get<std::optional<std::string>>(0)) co_return false;
    // A null time lets detection run. A stamp 23 hours old gives 82,800,000, below kDay, and is
    // skipped; one 25 hours old gives 90,000,000 and runs again.
    auto at = row->get<std::optional<std::int64_t>>(1);
    // A time in the future counts as recent too.
    co_return !at || now_ms() - *at >= kDay;
  } catch (const AppError& e) {
    log::warn(log::kSshDetect, "could not read the connection's OS: {}", e.display());
    co_return false;
  }
}

}  // namespace

Task<void> detect_os(std::string connection_id, std::shared_ptr<Session> session, std::shared_ptr<ssh::Client> target,
                     std::chrono::milliseconds deadline) {
  auto& pool = *session->db;
  if (!co_await should_detect(pool, connection_id)) co_return;
  std::shared_ptr<ssh::ChannelStream> channel;
  auto result = std::make_shared<Output>();
  try {
    channel = co_await target->open_session();
  } catch (const AppError& e) {
    log::debug(log::kSshDetect, "OS detection failed: {}", log::safe(e.display()));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_command(channel, result), asio::detached);
  bool finished = co_await result->done.wait_for(deadline);
  // Closed after a timeout too: run_command still holds its own reference, so dropping this one
  // would not be enough.
  try {
    co_await channel->close();
  } catch (const AppError&) {
  }
  // The order matters: after a timeout run_command may still be writing error, so it is read only
  // when finished is true.
  if (!finished || result->error) {
    log::debug(log::kSshDetect, "OS detection failed: {}",
               log::safe(finished ? *result->error : std::string("timed out")));
    co_return;
  }
  auto os = parse_os_release(lossy_utf8(result->out), lossy_utf8(result->err));
  log::info(log::kSshDetect, "ssh: detected OS {} ({})", log::safe(os.id.value_or("none")),
            log::safe(os.name.value_or("none")));
  // An update overwrites only the three OS columns, so an existing os_override stays. A missing id
  // or name is stored as null with the current time, which also holds off the next try for a day.
  try {
    co_await pool.execute(
        "INSERT INTO connection_local_state (connection_id, os_id, os_name, os_detected_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (connection_id) DO UPDATE SET os_id = excluded.os_id, os_name = excluded.os_name, "
        "os_detected_at = excluded.os_detected_at",
        connection_id, os.id, os.name, now_ms());
  } catch (const AppError& e) {
    log::warn(log::kSshDetect, "could not record the connection's OS: {}", e.display());
    co_return;
  }
  Json event;
  event["type"] = "osDetected";
  event["osId"] = os.id ? Json(*os.id) : Json(nullptr);
  send_session_event(*session->channel, event);
}

void start_os_detection(std::string connection_id, std::shared_ptr<Session> session,
                        std::shared_ptr<ssh::Client> target, std::chrono::milliseconds deadline) {
  spawn_task("os detection", detect_os(std::move(connection_id), std::move(session), std::move(target), deadline));
}

}  // namespace spindlecrest
