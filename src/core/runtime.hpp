// The asynchronous runtime: one io_context run by several threads, and a separate pool for
// blocking work (SQLite statements, key files, Argon2id, libsecret, name lookups).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace spindlecrest {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// Thrown for a failure that is not an AppError and ends only the task it reaches: a poisoned
// lock, a broken invariant. The top of a task logs it as "panic: {}".
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process runtime, created on first use.
  static Runtime& get();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  // Stops the threads; pending work is dropped. Called at the very end of a process or a test.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Logs what escapes a task: an AppError at Error under `target` as "{name}: {text}",
// anything else as "panic: {}".
void report_task_failure(std::string_view name, std::exception_ptr error);

// Spawns a detached task on the runtime. What escapes it is reported and ends only that task.
void spawn_task(std::string name, Task<void> task);
void spawn_task(Runtime& rt, std::string name, Task<void> task);

// Runs `fn` on the blocking pool and resumes the caller with its result (or its exception). The
// call cannot be interrupted, so a cancellation of the caller takes effect at its next wait.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto& pool = Runtime::get().blocking();
  // Named first: g++ 12 destroys a capturing lambda temporary twice inside a co_await expression.
  auto body = [fn = std::move(fn)]() mutable -> Task<R> {
    // Moved into the frame so that what it holds is released before the caller resumes; co_spawn
    // would keep its own copy until after the result has been handed over.
    auto call = std::move(fn);
    co_return call();
  };
  // No cancellation slot: co_spawn would pass a cancellation on to the pool through a pointer into
  // the caller's slot, which the caller may have freed by then.
  co_return co_await asio::co_spawn(pool, std::move(body),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

namespace runtime_detail {
template <class T>
struct Completion {
  using type = void(std::exception_ptr, T);
};
template <>
struct Completion<void> {
  using type = void(std::exception_ptr);
};
}  // namespace runtime_detail

// Awaits `task` run on `strand`. A cancellation of the caller is emitted on the strand, through a
// signal that each emission keeps alive: co_spawn's own forwarding holds a pointer into the
// caller's slot, which the caller frees as it resumes, possibly before the strand gets to it.
template <class T, class Strand>
Task<T> run_on(Strand strand, Task<T> task) {
  using Signature = typename runtime_detail::Completion<T>::type;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto initiate = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([signal, strand](asio::cancellation_type type) {
        asio::post(strand, [signal, type] { signal->emit(type); });
      });
    }
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(handler)));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(initiate, asio::use_awaitable);
}

// Blocks the calling thread (never a runtime thread) until `task` finishes on the runtime.
template <class T>
T block_on(Task<T> task) {
  auto future = asio::co_spawn(Runtime::get().io(), std::move(task), asio::use_future);
  return future.get();
}

}  // namespace spindlecrest
