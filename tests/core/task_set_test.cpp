#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/locks.hpp"
#include "core/task_set.hpp"

using namespace spindlecrest;
using namespace std::chrono_literals;

TEST(TaskSet, AbortStopsTheTasksAndWaitsForThem) {
  TaskSet tasks;
  AsyncSignal wake;
  std::atomic<int> passes{0};
  std::atomic<bool> ended{false};
  tasks.on_stop([&] { wake.notify(); });
  // A loop that runs until the set stops, as the node's background tasks do. What it uses is passed
  // in: the lambda object, and so a capture, is gone once the task is spawned.
  tasks.spawn("loop",
              [](TaskSet& tasks, AsyncSignal& wake, std::atomic<int>& passes, std::atomic<bool>& ended) -> Task<void> {
                while (!tasks.stop_requested()) {
                  ++passes;
                  co_await wake.wait();
                }
                ended = true;
              }(tasks, wake, passes, ended));
  tasks.spawn("short", []() -> Task<void> { co_return; }());
  for (int i = 0; i < 400 && (tasks.running() > 1 || passes.load() == 0); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tasks.running(), 1u);

  block_on(tasks.abort());
  EXPECT_TRUE(ended.load()) << "abort returns only after the task ended";
  EXPECT_EQ(tasks.running(), 0u);

  bool late = false;
  tasks.on_stop([&] { late = true; });
  EXPECT_TRUE(late) << "a callback given after the stop runs at once";
}
