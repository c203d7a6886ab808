// Waiting for a condition another thread makes true: polls it until it holds or the limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace sc_test {

// Whether `done` held within `limit`, asked every `step` (and once more at the end).
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace sc_test
