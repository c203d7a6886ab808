#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/locks.hpp"
#include "core/runtime.hpp"

using namespace spindlecrest;
using namespace std::chrono_literals;

TEST(Guarded, PoisonedByAFailingHolder) {
  Guarded<int> g("status lock", 1);
  EXPECT_THROW(
      {
        auto l = g.lock();
        *l = 2;
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  try {
    g.lock();
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "status lock");
  }
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  // One thread runs the waiters in the order they were spawned, so they queue in that order.
  asio::io_context io;
  AsyncMutex m("flush lock");
  std::vector<int> order;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          auto g = co_await m.lock();
          order.push_back(i);
        },
        asio::detached);
  }
  asio::post(io, [&] { first->release(); });
  io.run_for(5s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncSignal, StoredWakeUpsCountAsOne) {
  AsyncSignal s;
  s.notify();
  s.notify();
  s.notify();
  EXPECT_TRUE(block_on([&]() -> Task<bool> { co_return co_await s.wait_for(1s); }()));
  EXPECT_FALSE(block_on([&]() -> Task<bool> { co_return co_await s.wait_for(20ms); }()));
  // A waiter is woken by a later notification.
  auto f = asio::co_spawn(
      Runtime::get().io(), [&]() -> Task<bool> { co_return co_await s.wait_for(5s); }, asio::use_future);
  std::this_thread::sleep_for(20ms);
  s.notify();
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(s.try_take());
}

TEST(AsyncSignal, ANotifyRacingATimeoutIsNeverLost) {
  // The notification lands around the moment the timer fires; each one is either taken by the
  // wait or still stored afterwards, never both and never neither.
  for (int i = 0; i < 1000; ++i) {
    AsyncSignal s;
    auto f = asio::co_spawn(Runtime::get().io(), s.wait_for(1ms), asio::use_future);
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(900 + i % 200);
    while (std::chrono::steady_clock::now() < until) {
    }
    s.notify();
    bool woke = f.get();
    bool stored = s.try_take();
    ASSERT_NE(woke, stored) << "iteration " << i;
  }
}

TEST(RunBlocking, WhatTheCallableHoldsIsReleasedBeforeTheCallerResumes) {
  // A held object stands for a staged file or a lock: the caller relies on it being gone.
  for (int i = 0; i < 200; ++i) {
    auto held = std::make_shared<int>(i);
    std::weak_ptr<int> watch = held;
    bool released = block_on([&]() -> Task<bool> {
      // Named, as callers do: g++ 12 keeps a lambda temporary of a co_await expression alive past it.
      auto read = [held = std::move(held)] { return *held; };
      co_await run_blocking(std::move(read));
      co_return watch.expired();
    }());
    ASSERT_TRUE(released) << "iteration " << i;
  }
}
