// A transfer's channel: every message with its arrival time, a wait for the final one, and a page
// that can be made to fall behind.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <vector>

#include "state/shell.hpp"

namespace sc_test {

class TimedChannel : public spindlecrest::Channel {
 public:
  struct Message {
    spindlecrest::Json json;
    std::chrono::steady_clock::time_point at;
  };
  void send(const spindlecrest::Json& message) override {
    std::function<void(const spindlecrest::Json&)> hook;
    {
      std::lock_guard lock(mutex_);
      messages_.push_back({message, std::chrono::steady_clock::now()});
      hook = on_message;
    }
    if (hook) hook(message);
    cv_.notify_all();
  }
  void send_bytes(std::span<const std::uint8_t>) override {}
  std::size_t queued_bytes() const override { return queued; }
  // What the channel claims the page has not taken yet.
  std::atomic<std::size_t> queued{0};

  // Waits (at most 120 s) for a message whose "type" is not "progress"; all messages then.
  std::vector<Message> wait_final() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(120),
                 [&] { return !messages_.empty() && messages_.back().json["type"] != "progress"; });
    return messages_;
  }

  // Called on every message, outside the lock.
  std::function<void(const spindlecrest::Json&)> on_message;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

}  // namespace sc_test
