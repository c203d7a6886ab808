// Background tasks owned together. Stopping is cooperative: abort() raises the stop request, runs
// the stop callbacks (which wake what the tasks wait on) and waits until every task has ended.
// Each task checks stop_requested() after its waits. (Asio 1.81's cancellation of a coroutine that
// awaits a hop to another executor can touch freed memory, so it is not used here.)
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime.hpp"

namespace spindlecrest {

class TaskSet {
 public:
  TaskSet();
  // Raises the stop request without waiting.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs `task` on the runtime; what escapes it is reported as spawn_task does.
  void spawn(std::string name, Task<void> task);
  // Called once at the stop request (at once when it was raised already), on the caller's thread.
  void on_stop(std::function<void()> callback);
  bool stop_requested() const;
  // Raises the stop request and returns once every task ended.
  Task<void> abort();
  // Tasks that have not ended yet.
  std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace spindlecrest
