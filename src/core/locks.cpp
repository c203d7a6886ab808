#include "core/locks.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

void AsyncSignal::notify() {
  std::unique_lock lock(*mutex_);
  if (waiters_.empty()) {
    stored_ = true;
    return;
  }
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  waiter.wake(boost::system::error_code{});
}

bool AsyncSignal::try_take() {
  std::lock_guard lock(*mutex_);
  return std::exchange(stored_, false);
}

Task<bool> AsyncSignal::wait_impl(std::optional<std::chrono::milliseconds> timeout) {
  std::optional<asio::steady_timer> timer;
  if (timeout) {
    timer.emplace(co_await asio::this_coro::executor, *timeout);
  }
  auto wait_op = [this]() -> Task<void> {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this](auto handler) {
          std::unique_lock lock(*mutex_);
          if (std::exchange(stored_, false)) {
            lock.unlock();
            resumer(std::move(handler))(boost::system::error_code{});
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::uint64_t id = next_id_++;
          waiters_.push_back(Waiter{id, resumer(std::move(handler))});
          if (slot.is_connected()) {
            slot.assign([this, id, mutex = mutex_](asio::cancellation_type) {
              std::unique_lock lock(*mutex);
              for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->id == id) {
                  auto wake = std::move(it->wake);
                  waiters_.erase(it);
                  lock.unlock();
                  wake(boost::system::error_code(asio::error::operation_aborted));
                  return;
                }
              }
            });
          }
        },
        asio::use_awaitable);
  };
  if (!timer) {
    co_await wait_op();
    co_return true;
  }
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (wait_op() || timer->async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

Task<void> AsyncSignal::wait() { co_await wait_impl(std::nullopt); }

Task<bool> AsyncSignal::wait_for(std::chrono::milliseconds timeout) { co_return co_await wait_impl(timeout); }

}  // namespace spindlecrest
