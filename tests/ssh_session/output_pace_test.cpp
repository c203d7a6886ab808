// The window of output a page may hold: measured from the page's own pace, within its bounds.
#include <gtest/gtest.h>

#include "ssh/output_pace.hpp"

namespace spindlecrest {
namespace {

using namespace std::chrono_literals;
using Clock = OutputPace::Clock;

// A page that renders `rate` bytes per second, in batches it reports every `tick`, fed by a server
// that always has more: the window the pace settles on, and the most the page ever held.
struct Run {
  std::size_t window;
  std::size_t most_held;
};
Run run_page(double rate, std::chrono::milliseconds tick, std::size_t beside = 0) {
  std::size_t queued = 0;
  OutputPace pace([&] { return queued; }, beside);
  auto now = Clock::time_point{} + 1h;
  std::size_t most = 0;
  for (int step = 1; step <= 20000; ++step) {
    now += 1ms;
    // The owner reads 32 KiB packets while it may.
    while (pace.may_take(0, now)) {
      pace.sent(32768);
      queued += 32768;
    }
    most = std::max(most, queued);
    // What the page rendered since its last report; time it had nothing to do is lost.
    if (step % tick.count() == 0) {
      queued -= std::min(queued, static_cast<std::size_t>(rate * static_cast<double>(tick.count()) / 1000));
    }
  }
  return {pace.window(), most};
}

TEST(OutputPace, TheWindowIsATenthOfASecondOfThePagesOwnPaceWithinItsBounds) {
  struct Case {
    double rate;
    std::chrono::milliseconds tick;
    std::size_t low, high;
    std::size_t beside = 0;
  };
  const Case cases[] = {
      // Slow pages: the floor.
      {200e3, 10ms, OutputPace::kFloor, OutputPace::kFloor},
      {2e6, 10ms, OutputPace::kFloor, OutputPace::kFloor},
      // Software rendering and a fast page, reporting often or in batches of up to half the lead.
      {8e6, 10ms, 720000, 880000},
      {8e6, 50ms, 680000, 880000},
      {20e6, 10ms, 1800000, 2200000},
      // Faster than anything renders: the ceiling.
      {400e6, 10ms, OutputPace::kCeiling, OutputPace::kCeiling},
      // A channel that holds 1.28 MB of its own: that much less, down to the floor.
      {8e6, 10ms, OutputPace::kFloor, OutputPace::kFloor, 1280000},
      {20e6, 10ms, 520000, 920000, 1280000},
      {400e6, 10ms, OutputPace::kCeiling, OutputPace::kCeiling, 1280000},
  };
  for (const auto& c : cases) {
    auto r = run_page(c.rate, c.tick, c.beside);
    EXPECT_GE(r.window, c.low) << c.rate;
    EXPECT_LE(r.window, c.high) << c.rate;
    // What the page holds stays within the window and one packet.
    EXPECT_LE(r.most_held, r.window + 32768) << c.rate;
  }
}

TEST(OutputPace, APageThatRendersNothingKeepsTheFloorAndBytesWaitingCount) {
  std::size_t queued = 0;
  OutputPace pace([&] { return queued; });
  auto now = Clock::time_point{} + 1h;
  while (pace.may_take(0, now)) {
    pace.sent(4096);
    queued += 4096;
    now += 1ms;
  }
  EXPECT_EQ(pace.window(), OutputPace::kFloor);
  EXPECT_GT(queued, OutputPace::kFloor - 4096);
  // Paused until the page is down to three quarters of the window, whatever waits to be handed on.
  queued = OutputPace::kFloor / 4 * 3 + 1;
  EXPECT_FALSE(pace.may_take(0, now + 1s));
  queued = OutputPace::kFloor / 2;
  EXPECT_FALSE(pace.may_take(OutputPace::kFloor / 2, now + 2s));
  EXPECT_TRUE(pace.may_take(0, now + 3s));
}

}  // namespace
}  // namespace spindlecrest
