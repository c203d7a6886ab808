#include "p2p/mdns/event_queue.hpp"

namespace spindlecrest::p2p::mdns {

bool EventQueue::push(DiscoveryEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || events_.size() >= limit_) return false;
    events_.push_back(std::move(event));
  }
  ready_.notify();
  return true;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify();
}

Task<std::optional<DiscoveryEvent>> EventQueue::next() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (!events_.empty()) {
        auto e = std::move(events_.front());
        events_.pop_front();
        co_return e;
      }
      if (closed_) co_return std::nullopt;
    }
    co_await ready_.wait();
  }
}

}  // namespace spindlecrest::p2p::mdns
