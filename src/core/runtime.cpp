#include "core/runtime.hpp"

#include <algorithm>

#include <malloc.h>
#include <pthread.h>

#include "core/app_error.hpp"
#include "core/log.hpp"

namespace spindlecrest {

namespace {
constexpr int kMallocArenas = 2;
// Buffers up to this size come from the arenas instead of mappings of their own.
constexpr int kMallocMmapThreshold = 8 * 1024 * 1024;
// Free space an arena keeps before it hands memory back to the system.
constexpr int kMallocTrimThreshold = 16 * 1024 * 1024;
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  // By default every thread that allocates under contention gets a malloc arena of its own, and
  // each keeps the large buffers of a transfer cached: a few shared arenas keep the process small.
  mallopt(M_ARENA_MAX, kMallocArenas);
  // A large buffer mapped for itself, or trimmed away once freed, is paged in again, fault by fault,
  // each time one of its size is needed (a list, a page delivery, a transfer's batch): keep that
  // memory in the arenas, within a bound.
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      std::string name = "runtime-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler outside any task threw: treat it as a panic and keep the thread.
          report_task_failure("runtime", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::get() {
  // Never destroyed: detached tasks may still run while the process exits.
  static Runtime* rt = [] {
    unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    return new Runtime(std::min(hw, 8u), 16);
  }();
  return *rt;
}

void report_task_failure(std::string_view name, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    log::error(log::kLib, "{}: {}", log::safe(name), log::safe(e.display()));
  } catch (const std::exception& e) {
    log::panic(e.what());
  } catch (...) {
    log::panic("unknown exception");
  }
}

void spawn_task(Runtime& rt, std::string name, Task<void> task) {
  asio::co_spawn(rt.io(), std::move(task),
                 [name = std::move(name)](std::exception_ptr e) { report_task_failure(name, e); });
}

void spawn_task(std::string name, Task<void> task) { spawn_task(Runtime::get(), std::move(name), std::move(task)); }

}  // namespace spindlecrest
