#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "core/race.hpp"

using namespace spindlecrest;
using namespace std::chrono_literals;

namespace {

// Waits `d`; counts the wait in `cancelled` when it was cut short.
Task<int> sleep_for(std::chrono::microseconds d, std::atomic<int>* cancelled = nullptr) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec && cancelled != nullptr) ++*cancelled;
  co_return 7;
}

Task<int> fail_after(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  throw std::runtime_error("failed");
}

}  // namespace

TEST(FirstOf, TheFirstToFinishWinsAndTheOtherIsCancelled) {
  std::atomic<int> cancelled = 0;
  auto r = block_on(first_of(sleep_for(1h, &cancelled), sleep_for(1ms, &cancelled)));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 7);
  r = block_on(first_of(sleep_for(1ms, &cancelled), sleep_for(1h, &cancelled)));
  EXPECT_EQ(r.index(), 0u);
  EXPECT_EQ(cancelled, 2) << "each loser was cancelled, not waited for";
  // A failure loses to the other task; only two failures are thrown.
  r = block_on(first_of(fail_after(1ms), sleep_for(20ms)));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_THROW(block_on(first_of(fail_after(1ms), fail_after(2ms))), std::exception);
}

// Races whose tasks wait on another strand and on the blocking pool, cancelled just as those
// waits end: a cancellation passed on to another executor must find its target still alive.
TEST(FirstOf, CancelsTasksWaitingOnOtherExecutorsAsTheyFinish) {
  auto other = asio::make_strand(Runtime::get().executor());
  auto on_other = [other](std::chrono::microseconds d) -> Task<int> { co_return co_await run_on(other, sleep_for(d)); };
  auto blocking = []() -> Task<int> { co_return co_await run_blocking([] { return 1; }); };
  auto round = [&](int i) -> Task<int> {
    auto d = std::chrono::microseconds(i % 50);
    auto inner = first_of(on_other(d), first_of(blocking(), sleep_for(d)));
    co_await first_of(std::move(inner), sleep_for(std::chrono::microseconds(i % 37)));
    co_return 1;
  };
  constexpr int kRounds = 4000;
  std::vector<std::future<int>> done;
  for (int i = 0; i < kRounds; ++i) done.push_back(asio::co_spawn(Runtime::get().io(), round(i), asio::use_future));
  int finished = 0;
  for (auto& f : done) finished += f.get();
  EXPECT_EQ(finished, kRounds);
}
