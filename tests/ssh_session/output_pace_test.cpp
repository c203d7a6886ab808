// The window of output a page may hold: measured from the page's own pace, within its bounds.
#include <gtest/gtest.h>

#include "ssh/output_pace.hpp"

#include <algorithm>
#include <vector>

namespace spindlecrest {
namespace {

using namespace std::chrono_literals;
using Clock = OutputPace::Clock;

// A page that renders `rate` bytes per second, in batches it reports every `tick`, fed by a server
// that always has more, with a key typed every `keys` (never when 0): the window the pace settles
// on, and the most the page ever held.
struct Run {
  std::size_t window;
  std::size_t most_held;
};
Run run_page(double rate, std::chrono::milliseconds tick, std::size_t beside, std::chrono::milliseconds keys) {
  std::size_t queued = 0;
  OutputPace pace([&] { return queued; }, beside);
  auto now = Clock::time_point{} + 1h;
  std::size_t most = 0;
  for (int step = 1; step <= 20000; ++step) {
    now += 1ms;
    if (keys.count() > 0 && step % keys.count() == 0) pace.typed();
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

TEST(OutputPace, TheWindowIsATenthOfASecondOfThePagesOwnPaceWithinItsBoundsAndLongerInAFlood) {
  struct Case {
    double rate;
    std::chrono::milliseconds tick;
    std::size_t low, high;
    std::size_t beside = 0;
  };
  // The window with a key typed every tenth of a second, which keeps the shorter lead.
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
    auto typing = run_page(c.rate, c.tick, c.beside, 100ms);
    EXPECT_GE(typing.window, c.low) << c.rate;
    EXPECT_LE(typing.window, c.high) << c.rate;
    // What the page holds stays within the window and one packet, whatever the channel holds.
    EXPECT_LE(typing.most_held, typing.window + 32768) << c.rate;
    // No key: a flood, and the longer lead, within the same bounds.
    auto flood = run_page(c.rate, c.tick, c.beside, 0ms);
    auto ahead = static_cast<std::size_t>(c.rate * std::chrono::duration<double>(OutputPace::kFloodAhead).count());
    double want =
        static_cast<double>(std::clamp(ahead - std::min(ahead, c.beside), OutputPace::kFloor, OutputPace::kCeiling));
    EXPECT_NEAR(static_cast<double>(flood.window), want, want * 0.1) << c.rate;
    EXPECT_LE(flood.most_held, flood.window + flood.window / 10 + 32768) << c.rate;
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

TEST(OutputPace, ThePieceTheChannelHeldCountsAgainstThePagesWindow) {
  // A page that has not shown its pace (the floor) beside a channel of 1.28 MB, which the owner
  // reads in one piece: whatever the piece, the page holds no more than its window, since all it
  // holds is parsed before the answer to a key typed now.
  constexpr std::size_t kBeside = 1280000, kFloor = OutputPace::kFloor;
  struct Case {
    const char* what;
    bool paused_before;
    std::size_t queued, held;
    bool may_take;
  };
  const Case cases[] = {
      {"nothing held", false, 0, 0, true},
      {"the window held", false, kFloor, 0, true},
      {"past the window", false, kFloor + 1, 0, false},
      {"one piece held", false, kBeside, 0, false},
      {"past the window with what waits to be handed on", false, kFloor / 2, kFloor / 2 + 1, false},
      {"paused, above three quarters of the window", true, kFloor / 4 * 3, 0, false},
      {"paused, down to a piece being parsed", true, kBeside, 0, false},
      {"paused, below three quarters of the window", true, kFloor / 4 * 3 - 1, 0, true},
  };
  for (const auto& c : cases) {
    std::size_t queued = 0;
    OutputPace pace([&] { return queued; }, kBeside);
    auto now = Clock::time_point{} + 1h;
    if (c.paused_before) {
      queued = kFloor + kBeside + 1;
      ASSERT_FALSE(pace.may_take(0, now)) << c.what;
    }
    queued = c.queued;
    EXPECT_EQ(pace.may_take(c.held, now + 1ms), c.may_take) << c.what;
    EXPECT_EQ(pace.window(), kFloor) << c.what;
  }
}

// A page that renders 4 MB/s beside a channel of 1.28 MB, fed while the pace lets it, for `ms`
// milliseconds with a key typed at each of `keys`: whether the pace says the output floods, and its
// window, at the end.
struct FloodRun {
  bool flooding;
  std::size_t window;
};
FloodRun run_flood(int ms, std::vector<int> keys, int stop_feeding_at = -1) {
  std::size_t queued = 0;
  OutputPace pace([&] { return queued; }, 1280000);
  auto now = Clock::time_point{} + 1h;
  for (int step = 1; step <= ms; ++step) {
    now += 1ms;
    if (std::find(keys.begin(), keys.end(), step) != keys.end()) pace.typed();
    while ((stop_feeding_at < 0 || step < stop_feeding_at) && pace.may_take(0, now)) {
      pace.sent(32768);
      queued += 32768;
    }
    pace.may_take(0, now);
    // Rendered in batches of 20 ms.
    if (step % 20 == 0) queued -= std::min<std::size_t>(queued, 80000);
  }
  return {pace.flooding(), pace.window()};
}

TEST(OutputPace, AFloodLengthensTheLeadAndAKeyShortensItAtOnce) {
  using ms = std::chrono::milliseconds;
  const auto flood_after = static_cast<int>(ms(OutputPace::kFloodAfter).count());
  // What the lead gives at 4 MB/s with the channel's 1.28 MB beside it.
  const auto window_of = [](ms lead) {
    auto ahead = static_cast<std::size_t>(4e6 * std::chrono::duration<double>(lead).count());
    return std::clamp<std::size_t>(ahead - std::min<std::size_t>(ahead, 1280000), OutputPace::kFloor,
                                   OutputPace::kCeiling);
  };
  struct Case {
    const char* what;
    int ms;
    std::vector<int> keys;
    int stop_feeding_at;
    bool flooding;
  };
  const Case cases[] = {
      {"a backlog not yet held long", flood_after - 50, {}, -1, false},
      {"a backlog held long enough", flood_after + 200, {}, -1, true},
      {"a key just typed", flood_after + 200, {flood_after + 150}, -1, false},
      {"a key typed long enough ago", 2 * flood_after + 200, {flood_after + 150}, -1, true},
      {"keys typed all along", 3 * flood_after, {100, 300, 500, 700}, -1, false},
      {"the output stopped and the page caught up", flood_after + 2000, {}, flood_after + 200, false},
  };
  for (const auto& c : cases) {
    auto r = run_flood(c.ms, c.keys, c.stop_feeding_at);
    EXPECT_EQ(r.flooding, c.flooding) << c.what;
    if (c.stop_feeding_at >= 0) continue;
    // The rate is measured within 5 % or so; the window follows the lead of the state.
    double want = static_cast<double>(window_of(c.flooding ? OutputPace::kFloodAhead : OutputPace::kAhead));
    EXPECT_NEAR(static_cast<double>(r.window), want, want * 0.1 + 1) << c.what;
  }
}

}  // namespace
}  // namespace spindlecrest
