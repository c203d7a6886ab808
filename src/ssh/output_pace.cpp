#include "ssh/output_pace.hpp"

#include <algorithm>

namespace spindlecrest {

void OutputPace::measure(std::size_t queued, Clock::time_point now) {
  std::size_t rendered = sent_ - std::min(sent_, queued);
  // Each time the page reports output rendered, the pace since it last did so (or since it had
  // output to render): a page's pace while it has work, whatever its batches.
  if (measuring_ && rendered > rendered_since_ && now - since_ >= kSpan) {
    double rate = static_cast<double>(rendered - rendered_since_) / std::chrono::duration<double>(now - since_).count();
    rate_ = rate_ == 0 ? rate : (rate_ * 3 + rate) / 4;
    auto ahead = static_cast<std::size_t>(rate_ * std::chrono::duration<double>(kAhead).count());
    window_ = std::clamp(ahead - std::min(ahead, beside_), kFloor, kCeiling);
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

bool OutputPace::may_take(std::size_t held, Clock::time_point now) {
  std::size_t queued = queued_();
  measure(queued, now);
  std::size_t ahead = queued + held;
  if (paused_ && ahead < window_ / 4 * 3) paused_ = false;
  if (!paused_ && ahead > window_) paused_ = true;
  return !paused_;
}

}  // namespace spindlecrest
