// A per-call channel that records what the page would receive, and a shell handing out such
// channels by name. No test framework: benchmarks use them too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "commands/channel.hpp"
#include "core/json.hpp"

namespace sc_test {

using spindlecrest::Channel;
using spindlecrest::Json;
using spindlecrest::Shell;

// What one session channel delivered, in order.
class RecordingChannel : public Channel {
 public:
  void send(const Json& message) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(message);
    cv_.notify_all();
  }
  void send_bytes(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(std::string(bytes.begin(), bytes.end()));
    output_.append(bytes.begin(), bytes.end());
    cv_.notify_all();
  }

  std::size_t queued_bytes() const override { return 0; }

  // The next event of `type` after the ones already taken; null after `limit`.
  Json next(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    Json found;
    cv_.wait_for(lock, limit, [&] {
      for (; cursor_ < messages_.size(); ++cursor_) {
        const auto* j = std::get_if<Json>(&messages_[cursor_]);
        if (j != nullptr && (*j)["type"] == type) {
          found = *j;
          ++cursor_;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until the output holds `text`.
  bool output_has(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos; });
  }
  // Every event of `type` so far.
  std::vector<Json> all(const std::string& type) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& m : messages_) {
      const auto* j = std::get_if<Json>(&m);
      if (j != nullptr && (*j)["type"] == type) out.push_back(*j);
    }
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& j : all("status")) out.push_back(j["message"].get<std::string>());
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::variant<Json, std::string>> messages_;
  std::size_t cursor_ = 0;
  std::string output_;
};

// A shell whose channel arguments are names of recording channels.
class ChannelShell : public Shell {
 public:
  void emit(std::string_view, const Json&) override {}
  void open_path(const std::filesystem::path&) override {}
  void open_url(std::string_view) override {}
  void post_main(std::function<void()> fn) override { fn(); }
  std::shared_ptr<Channel> channel(const Json& arg) override {
    if (!arg.is_string()) throw std::invalid_argument("not a channel");
    std::lock_guard lock(mutex_);
    auto& ch = channels_[arg.get<std::string>()];
    if (!ch) ch = std::make_shared<RecordingChannel>();
    return ch;
  }
  std::shared_ptr<RecordingChannel> recording(const std::string& name) {
    return std::static_pointer_cast<RecordingChannel>(channel(Json(name)));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RecordingChannel>> channels_;
};

}  // namespace sc_test
