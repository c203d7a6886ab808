// How far a session's output may run ahead of the page that renders it, measured from how fast its
// backlog drains, less what the channel holds beside it: about a tenth of a second of what the page
// renders, so that a flood leaves the server's terminal waiting on a shut window and an interrupt
// takes effect soon. While output floods (the page has held its window time and again for a
// while) the lead is longer: the page then takes what waits in a few large writes a second (it
// draws once per write), the next one gathering while it parses one. A key typed shortens it again
// at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

namespace spindlecrest {

class OutputPace {
 public:
  using Clock = std::chrono::steady_clock;
  // The window never goes below kFloor (a page that has not shown its pace yet gets that much)
  // nor above kCeiling.
  static constexpr std::size_t kFloor = 256 * 1024;
  static constexpr std::size_t kCeiling = 16 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kAhead{100};
  // The lead while output floods; the page's writes then take all it holds, so this sets their
  // size too (about half of what it gives each).
  static constexpr std::chrono::milliseconds kFloodAhead{300};
  // A flood: the page has held its window time and again (never kFloodGap apart) for kFloodAfter
  // with no key typed.
  static constexpr std::chrono::milliseconds kFloodAfter{300};
  static constexpr std::chrono::milliseconds kFloodGap{250};
  // The pace is measured over spans at least this long.
  static constexpr std::chrono::milliseconds kSpan{5};

  // `queued`: the bytes the page holds and has not rendered yet (any thread). `beside`: how far the
  // channel itself may run ahead of what was taken from it.
  explicit OutputPace(std::function<std::size_t()> queued, std::size_t beside = 0)
      : queued_(std::move(queued)), beside_(beside) {}

  // Output handed to the page.
  void sent(std::size_t bytes) { sent_ += bytes; }
  // A key was typed (any thread): the flood's lead ends at the next may_take.
  void typed() { typed_.store(true, std::memory_order_relaxed); }
  // Whether more output may be read now, with `held` bytes read and not yet handed on: off once the
  // page holds the window, on again once it is down to three quarters of it.
  bool may_take(std::size_t held, Clock::time_point now = Clock::now());
  std::size_t window() const { return window_; }
  bool flooding() const { return flooding_; }

 private:
  void measure(std::size_t queued, Clock::time_point now);
  void follow_flood(Clock::time_point now);
  std::size_t window_for_rate() const;

  std::function<std::size_t()> queued_;
  std::size_t beside_;
  std::size_t sent_ = 0;
  std::size_t window_ = kFloor;
  // Bytes per second, 0 until measured.
  double rate_ = 0;
  bool paused_ = false;
  // The span being measured: when it began and what the page had rendered then; none while the
  // page holds nothing (it waits for output then, it is not rendering).
  bool measuring_ = false;
  Clock::time_point since_{};
  std::size_t rendered_since_ = 0;
  // When the page last held its window, and since when it has done so time and again.
  bool held_window_ = false;
  Clock::time_point held_at_{};
  Clock::time_point holding_since_{};
  bool flooding_ = false;
  std::atomic<bool> typed_{false};
};

}  // namespace spindlecrest
