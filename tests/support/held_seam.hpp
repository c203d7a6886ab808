// A hold on one of the seams awaited as a task, for tests that need something to happen
// elsewhere while the code waits there.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/seams.hpp"

namespace sc_test {

using namespace spindlecrest;

// Holds what reaches `seam` until released (for at most 30 s): every one, or only the first
// (later ones run on).
struct HeldSeam {
  std::function<Task<void>()>& seam;
  std::atomic<int> reaching{0};
  std::atomic<bool> arrived{false};
  std::atomic<bool> released{false};
  explicit HeldSeam(std::function<Task<void>()>& held, bool only_first = false) : seam(held) {
    std::lock_guard lock(seams::seam_mutex());
    seam = [this, only_first]() -> Task<void> {
      if (only_first && reaching++ > 0) co_return;
      arrived = true;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 15'000 && !released; ++i) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
  }
  HeldSeam(const HeldSeam&) = delete;
  HeldSeam& operator=(const HeldSeam&) = delete;
  ~HeldSeam() {
    released = true;
    std::lock_guard lock(seams::seam_mutex());
    seam = nullptr;
  }
  bool reached() const {
    for (int i = 0; i < 3'000 && !arrived; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return arrived;
  }
};

}  // namespace sc_test
