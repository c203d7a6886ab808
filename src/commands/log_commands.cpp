// log_message and open_logs_folder.
#include <filesystem>

#include "commands/log_commands.hpp"

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/app_error.hpp"
#include "core/log.hpp"
#include "state/paths.hpp"

namespace spindlecrest {

namespace {

// The first `limit` Unicode scalar values of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx, so only other bytes start a character. "é" is
    // C3 A9 and is counted once, at C3.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut waits for the start of the character after the last one kept, so none is split:
      // with limit 2, "aéb" is cut at index 3.
      if (chars == limit) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace

void log_message(std::string_view level, std::string_view message) {
  // Escaped after the cut, never cut again: an escape takes at most four bytes for one.
  const auto kept_text = first_chars(message, 2000);
  // The limit is the worst case, so 10 bytes of text get room for 40.
  const std::string kept = log::safe(kept_text, kept_text.size() * 4);
  auto& logger = log::target(log::kUi);
  if (level == "error") {
    // The text is passed as an argument and not as the format, so braces in it are printed and not
    // interpreted.
    logger.error("{}", kept);
  } else if (level == "warn") {
    logger.warn("{}", kept);
  } else {
    logger.info("{}", kept);
  }
}

void open_logs_folder(Shell& shell) {
  std::filesystem::path dir;
  try {
    dir = log_dir();
  } catch (const std::exception& e) {
    throw AppError::validation(e.what());
  }
  std::error_code ec;
  // A folder that already exists is not an error and leaves ec clear.
  std::filesystem::create_directories(dir, ec);
  if (ec) throw AppError::io(ec.message());
  shell.open_path(dir);
}

void register_log_commands(Dispatcher& d) {
  d.add_main("log_message", [](CommandContext& c) -> Json {
    auto level = c.args.required<std::string>("level");
    auto message = c.args.required<std::string>("message");
    log_message(level, message);
    return nullptr;
  });
  d.add_main("open_logs_folder", [](CommandContext& c) -> Json {
    open_logs_folder(c.shell);
    return nullptr;
  });
}

}  // namespace spindlecrest
