#include "test_commands.hpp"

#include <vector>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"

namespace spindlecrest {

void register_test_commands(Dispatcher& d) {
  d.add_main("test_echo", [](CommandContext& c) -> Json { return c.args.required<Json>("value"); });
  d.add_task("test_fail", [](CommandContext& c) -> Task<Json> {
    auto text = c.args.required<std::string>("text");
    throw AppError::validation(text);
    co_return nullptr;
  });
  d.add_task("test_stream", [](CommandContext& c) -> Task<Json> {
    auto count = c.args.required<std::int64_t>("count");
    auto bytes = c.args.optional<std::int64_t>("bytes").value_or(0);
    auto chunk = c.args.optional<std::int64_t>("chunk").value_or(64 * 1024);
    auto channel = c.args.channel("channel");
    if (count < 0 || bytes < 0 || chunk <= 0) throw AppError::validation("counts must not be negative");
    for (std::int64_t i = 0; i < count; ++i) channel->send(Json{{"seq", i}});
    std::vector<std::uint8_t> buf;
    for (std::int64_t sent = 0; sent < bytes;) {
      auto n = std::min(chunk, bytes - sent);
      buf.resize(static_cast<std::size_t>(n));
      for (std::int64_t j = 0; j < n; ++j) buf[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>((sent + j) % 251);
      channel->send_bytes(buf);
      sent += n;
    }
    channel->send("done");
    co_return count;
  });
  d.add_main("test_notify", [](CommandContext& c) -> Json {
    c.state.net.notify_change(c.args.required<bool>("data"));
    return nullptr;
  });
  d.add_main("test_emit", [](CommandContext& c) -> Json {
    auto event = c.args.required<std::string>("event");
    auto payload = c.args.optional<Json>("payload").value_or(nullptr);
    c.shell.emit(event, payload);
    return nullptr;
  });
}

}  // namespace spindlecrest
