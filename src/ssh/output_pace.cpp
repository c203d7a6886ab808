#include "ssh/output_pace.hpp"

#include <algorithm>

namespace spindlecrest {

std::size_t OutputPace::window_for_rate() const {
  if (rate_ == 0) return kFloor;
  auto lead = flooding_ ? kFloodAhead : kAhead;
  auto ahead = static_cast<std::size_t>(rate_ * std::chrono::duration<double>(lead).count());
  return std::clamp(ahead - std::min(ahead, beside_), kFloor, kCeiling);
}

void OutputPace::measure(std::size_t queued, Clock::time_point now) {
  std::size_t rendered = sent_ - std::min(sent_, queued);
  // Each time the page reports output rendered, the pace since it last did so (or since it had
  // output to render): a page's pace while it has work, whatever its batches.
  if (measuring_ && rendered > rendered_since_ && now - since_ >= kSpan) {
    double rate = static_cast<double>(rendered - rendered_since_) / std::chrono::duration<double>(now - since_).count();
    rate_ = rate_ == 0 ? rate : (rate_ * 3 + rate) / 4;
    since_ = now;
    rendered_since_ = rendered;
  }
  if (queued == 0) {
    measuring_ = false;
  } else if (!measuring_) {
    measuring_ = true;
    since_ = now;
    rendered_since_ = rendered;
  }
}

void OutputPace::follow_flood(Clock::time_point now) {
  if (paused_) {
    if (!held_window_ || now - held_at_ > kFloodGap) holding_since_ = now;
    held_window_ = true;
    held_at_ = now;
  }
  // A key starts the wait for a flood again, from now.
  if (typed_.exchange(false, std::memory_order_relaxed)) holding_since_ = now;
  flooding_ = held_window_ && now - held_at_ <= kFloodGap && now - holding_since_ >= kFloodAfter;
}

bool OutputPace::may_take(std::size_t held, Clock::time_point now) {
  std::size_t queued = queued_();
  measure(queued, now);
  follow_flood(now);
  window_ = window_for_rate();
  std::size_t ahead = queued + held;
  // The piece the owner reads at once (what the channel held, up to `beside`) counts against the
  // window like the rest: what the page holds beside it would have to be parsed before the answer
  // to a key typed now.
  if (paused_ && ahead < window_ / 4 * 3) paused_ = false;
  if (!paused_ && ahead > window_) paused_ = true;
  return !paused_;
}

}  // namespace spindlecrest
