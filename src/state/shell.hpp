// What the dispatcher needs of the shell: per-call channels, app-wide events, the opener and the
// folders. The desktop shell and the test host implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace spindlecrest {

// A per-call channel: messages reach the page in the order they were sent.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const Json& message) = 0;
  virtual void send_bytes(std::span<const std::uint8_t> bytes) = 0;
  // Bytes of this channel's messages the page has not taken yet. A producer faster than the page
  // pauses above a high-water mark of its own and resumes below a low one.
  virtual std::size_t queued_bytes() const = 0;
  // `fn` runs (on any thread) each time the page has taken some of this channel's messages, so a
  // paused producer looks again at once; without it the producer looks again on its own time.
  virtual void on_taken(std::function<void()> fn) { (void)fn; }
};

// Answers one call exactly once: with the result as JSON text, or with the rejection text.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string text) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Emits an app-wide event to every page; a failure to emit is ignored.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // The channel the page passed as an argument; throws JsonShapeError when `arg` is not one.
  virtual std::shared_ptr<Channel> channel(const Json& arg) = 0;
  // Opens a path or URL with the system's handler; throws AppError Validation with the opener's text.
  virtual void open_path(const std::filesystem::path& path) = 0;
  virtual void open_url(std::string_view url) = 0;
  // Runs `fn` on the main thread; never waits for it.
  virtual void post_main(std::function<void()> fn) = 0;
};

}  // namespace spindlecrest
