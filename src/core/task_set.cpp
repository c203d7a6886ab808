/*
 * Counts running tasks and runs stop callbacks through one shared state. Each completion handler
 * holds that state, so a task may end after its owner is gone. Stopping sets a flag and runs the
 * callbacks; abort() then waits until the count reaches zero.
 */
#include "core/task_set.hpp"

#include <mutex>
#include <vector>

#include "core/locks.hpp"

namespace spindlecrest {

struct TaskSet::State {
  mutable std::mutex mutex;
  std::size_t running = 0;
  bool stopping = false;
  std::vector<std::function<void()>> callbacks;
  AsyncSignal ended;

  void request_stop() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      run.swap(callbacks);
    }
    // Runs with the lock released, so a callback may call running() or on_stop() without
    // deadlocking.
    for (auto& cb : run) cb();
  }
};

TaskSet::TaskSet() : state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { state_->request_stop(); }

void TaskSet::spawn(std::string name, Task<void> task) {
  {
    std::lock_guard lock(state_->mutex);
    // Counted before the task starts, so an abort() right after spawn() waits for it too.
    ++state_->running;
  }
  asio::co_spawn(Runtime::get().io(), std::move(task), [state = state_, name = std::move(name)](std::exception_ptr e) {
    report_task_failure(name, e);
    {
      std::lock_guard lock(state->mutex);
      --state->running;
    }
    state->ended.notify();
  });
}

void TaskSet::on_stop(std::function<void()> callback) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

bool TaskSet::stop_requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopping;
}

Task<void> TaskSet::abort() {
  state_->request_stop();
  // Every end notifies; a wake-up stored before the wait is taken at once.
  while (running() > 0) co_await state_->ended.wait();
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace spindlecrest
