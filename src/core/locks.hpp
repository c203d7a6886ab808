// Named locks and the stored wake-up signal.
//
// Guarded<T>: a short-held mutex around a value. A holder that leaves by an exception poisons it;
// the next taker fails with Panic(name), which the top of its task logs as "panic: {name}".
// AsyncMutex: may be held across co_await; waiters are served in arrival order.
// AsyncSignal: one stored wake-up; several notifications before a wait count as one.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime.hpp"

namespace spindlecrest {

template <class T>
class Guarded {
 public:
  explicit Guarded(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_->poisoned_) {
        lock_.unlock();
        throw Panic(owner_->name_);
      }
    }
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Lock(const Lock&) = delete;
    ~Lock() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Lock lock() { return Lock(*this); }
  const std::string& name() const { return name_; }
  bool poisoned() const { return poisoned_; }

 private:
  std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

struct Unit {};
// A named mutex that guards no value of its own.
using NamedMutex = Guarded<Unit>;

class AsyncMutex {
 public:
  explicit AsyncMutex(std::string name) : name_(std::move(name)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  const std::string& name() const { return name_; }

 private:
  void unlock();
  std::string name_;
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

class AsyncSignal {
 public:
  AsyncSignal();
  ~AsyncSignal();
  AsyncSignal(const AsyncSignal&) = delete;
  AsyncSignal& operator=(const AsyncSignal&) = delete;

  // Wakes one waiter, or stores the wake-up for the next wait.
  void notify();
  // Returns when a wake-up is taken.
  Task<void> wait();
  // True when a wake-up was taken, false when `timeout` passed first.
  Task<bool> wait_for(std::chrono::milliseconds timeout);
  // Takes a stored wake-up without waiting.
  bool try_take();

 private:
  // Shared with the timers and cancellation handlers of pending waits, which may outlive a wait.
  struct State;
  Task<bool> wait_impl(std::optional<std::chrono::milliseconds> timeout);

  std::shared_ptr<State> state_;
};

}  // namespace spindlecrest
