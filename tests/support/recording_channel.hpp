// A per-call channel that records what the page would receive, and a shell handing out such
// channels by name. No test framework: benchmarks use them too.
#pragma once

#include <algorithm>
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

#include "core/json.hpp"
#include "state/shell.hpp"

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
    render();
    messages_.emplace_back(std::string(bytes.begin(), bytes.end()));
    output_.append(bytes.begin(), bytes.end());
    cv_.notify_all();
  }

  // A lagging page takes nothing: everything sent since counts as queued. A page with a render rate
  // takes what it is sent at that rate.
  std::size_t queued_bytes() const override {
    std::lock_guard lock(mutex_);
    if (render_rate_ > 0) {
      render();
      return output_.size() - static_cast<std::size_t>(rendered_);
    }
    return lagging_ ? output_.size() - lag_start_ : 0;
  }
  // From now on the page renders `bytes_per_second` of its output (0: all of it at once); time it
  // has nothing to render is lost.
  void set_render_rate(double bytes_per_second) {
    std::lock_guard lock(mutex_);
    render_rate_ = bytes_per_second;
    rendered_ = static_cast<double>(output_.size());
    rendered_at_ = std::chrono::steady_clock::now();
  }
  void set_lagging(bool lagging) {
    std::lock_guard lock(mutex_);
    lagging_ = lagging;
    lag_start_ = output_.size();
  }
  std::size_t output_size() {
    std::lock_guard lock(mutex_);
    return output_.size();
  }
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  std::size_t count_in_output(char c) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(output_.begin(), output_.end(), c));
  }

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
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  void render() const {
    if (render_rate_ <= 0) return;
    auto now = std::chrono::steady_clock::now();
    double done = render_rate_ * std::chrono::duration<double>(now - rendered_at_).count();
    rendered_ = std::min(static_cast<double>(output_.size()), rendered_ + done);
    rendered_at_ = now;
  }

  bool lagging_ = false;
  std::size_t lag_start_ = 0;
  double render_rate_ = 0;
  mutable double rendered_ = 0;
  mutable std::chrono::steady_clock::time_point rendered_at_{};
  std::vector<std::variant<Json, std::string>> messages_;
  std::size_t cursor_ = 0;
  std::string output_;
};

// A shell whose channel arguments are names of recording channels (of `ChannelType`).
template <class ChannelType>
class ChannelShellOf : public Shell {
 public:
  void emit(std::string_view, const Json&) override {}
  void open_path(const std::filesystem::path&) override {}
  void open_url(std::string_view) override {}
  void post_main(std::function<void()> fn) override { fn(); }
  std::shared_ptr<Channel> channel(const Json& arg) override {
    if (!arg.is_string()) throw spindlecrest::JsonShapeError("not a channel");
    std::lock_guard lock(mutex_);
    auto& ch = channels_[arg.get<std::string>()];
    if (!ch) ch = std::make_shared<ChannelType>();
    return ch;
  }
  std::shared_ptr<ChannelType> recording(const std::string& name) {
    return std::static_pointer_cast<ChannelType>(channel(Json(name)));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ChannelType>> channels_;
};

using ChannelShell = ChannelShellOf<RecordingChannel>;

}  // namespace sc_test
