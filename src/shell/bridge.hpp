// The page-to-back-end bridge without its transport: calls as the page sends them, replies, and the
// delivery items (channel messages and app events) batched in the order they were sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "commands/channel.hpp"
#include "core/json.hpp"

namespace spindlecrest {

struct PageCall {
  std::string cmd;
  Json args;  // always an object
};

// Reads `{"cmd": "...", "args": {...}}`; throws AppError Json or Validation with a short text.
PageCall parse_page_call(std::string_view text);

// `{"ok":true,"result":<result_json>}` and `{"ok":false,"error":"<text>"}`.
std::string reply_ok(std::string_view result_json);
std::string reply_error(std::string_view text);

// The id of a channel argument `{"__channel": "<id>"}`; throws std::invalid_argument otherwise.
std::string channel_id(const Json& arg);

std::string channel_json_item(std::string_view id, const Json& data);
std::string channel_bytes_item(std::string_view id, std::span<const std::uint8_t> bytes);
std::string event_item(std::string_view name, const Json& payload);

// Delivery items waiting for the page. Any thread pushes; the transport takes batches on its own
// thread. `wake` runs (on the pushing thread, outside the lock) when an item arrives while no batch
// is due, so one wake covers every item pushed until the next take.
class Outbox {
 public:
  explicit Outbox(std::function<void()> wake) : wake_(std::move(wake)) {}

  void push(std::string item);

  struct Batch {
    std::string items;  // a JSON array text; empty when nothing waited
    bool more = false;  // items remain: take again (no further wake comes for them)
  };
  // Takes items in order up to about `max_bytes` (always at least one).
  Batch take(std::size_t max_bytes);

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<std::string> items_;
  bool due_ = false;
};

class OutboxChannel : public Channel {
 public:
  OutboxChannel(std::string id, std::shared_ptr<Outbox> outbox) : id_(std::move(id)), outbox_(std::move(outbox)) {}
  void send(const Json& message) override;
  void send_bytes(std::span<const std::uint8_t> bytes) override;
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  std::shared_ptr<Outbox> outbox_;
};

}  // namespace spindlecrest
