#include "core/locks.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace spindlecrest {

namespace {

// Wraps a move-only completion handler as a copyable callback that resumes it on its own executor.
template <class Handler>
auto resumer(Handler handler) {
  auto h = std::make_shared<Handler>(std::move(handler));
  return [h](auto... args) {
    auto ex = asio::get_associated_executor(*h, Runtime::get().executor());
    asio::post(ex, [h, args...]() mutable { (*h)(args...); });
  };
}

}  // namespace

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          resumer(std::move(handler))();
          return;
        }
        waiters_.emplace_back(resumer(std::move(handler)));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the first waiter.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next();
}

// Each pending wait is one entry; whoever removes it under the mutex (notify, the timer or a
// cancellation) is the only one that completes it, so a wake-up is taken exactly once.
struct AsyncSignal::State {
  struct Waiter {
    std::uint64_t id;
    std::function<void(bool notified)> wake;
  };
  std::mutex mutex;
  bool stored = false;
  std::uint64_t next_id = 0;
  std::list<Waiter> waiters;

  std::function<void(bool)> take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        auto wake = std::move(it->wake);
        waiters.erase(it);
        return wake;
      }
    }
    return {};
  }
};

AsyncSignal::AsyncSignal() : state_(std::make_shared<State>()) {}
AsyncSignal::~AsyncSignal() = default;

void AsyncSignal::notify() {
  std::unique_lock lock(state_->mutex);
  if (state_->waiters.empty()) {
    state_->stored = true;
    return;
  }
  auto waiter = std::move(state_->waiters.front());
  state_->waiters.pop_front();
  lock.unlock();
  waiter.wake(true);
}

bool AsyncSignal::try_take() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->stored, false);
}

Task<bool> AsyncSignal::wait_impl(std::optional<std::chrono::milliseconds> timeout) {
  // Named first: g++ 12 destroys a capturing lambda temporary twice inside a co_await expression.
  auto initiate = [state = state_, timeout](auto handler) {
    std::unique_lock lock(state->mutex);
    if (std::exchange(state->stored, false)) {
      lock.unlock();
      resumer(std::move(handler))(boost::system::error_code{}, true);
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, Runtime::get().executor());
    auto done = resumer(std::move(handler));
    std::uint64_t id = state->next_id++;
    std::shared_ptr<asio::steady_timer> timer;
    if (timeout) {
      timer = std::make_shared<asio::steady_timer>(ex, *timeout);
      // Started before the waiter is listed, so a notify() that takes it always cancels a started wait.
      timer->async_wait([state, id, done](boost::system::error_code ec) {
        if (ec) return;
        if (state->take(id)) done(boost::system::error_code{}, false);
      });
    }
    auto wake = [done, timer](bool notified) {
      if (timer) timer->cancel();
      done(boost::system::error_code{}, notified);
    };
    state->waiters.push_back(State::Waiter{id, std::move(wake)});
    if (slot.is_connected()) {
      slot.assign([state, id, done](asio::cancellation_type) {
        if (state->take(id)) done(boost::system::error_code(asio::error::operation_aborted), false);
      });
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, bool)>(
      initiate, asio::use_awaitable);
}

Task<void> AsyncSignal::wait() { co_await wait_impl(std::nullopt); }

Task<bool> AsyncSignal::wait_for(std::chrono::milliseconds timeout) { co_return co_await wait_impl(timeout); }

}  // namespace spindlecrest
