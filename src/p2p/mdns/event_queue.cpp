/*
 * Hands discovery events from push() to a consumer awaiting next(), merging those of the same node
 * while they wait. A node has at most one waiting expiry and, behind it, one waiting sighting. The
 * mutex guards the queue and the closed flag, and the consumer is woken after it is released.
 */
#include "p2p/mdns/event_queue.hpp"

#include <algorithm>

namespace spindlecrest::p2p::mdns {

namespace {

const NodeId& node_of(const DiscoveryEvent& event) {
  return std::visit([](const auto& e) -> const NodeId& { return e.id; }, event);
}

}  // namespace

// False means the event was dropped: the queue is closed, or it is full and a sighting could not
// be merged.
bool EventQueue::push(DiscoveryEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    const bool expiry = std::holds_alternative<Expired>(event);
    auto same = [&](const DiscoveryEvent& e) { return node_of(e) == node_of(event); };
    // The node's newest waiting event, and whether an expiry of it waits before that.
    auto latest = std::find_if(events_.rbegin(), events_.rend(), same);
    if (latest != events_.rend() && std::holds_alternative<Discovered>(*latest)) {
      auto at = std::prev(latest.base());
      if (!expiry) {
        *at = std::move(event);
      } else if (std::any_of(events_.begin(), at, same)) {
        // Gone again before the consumer heard it was back: its waiting expiry says it.
        events_.erase(at);
      } else {
        *at = std::move(event);
      }
    } else if (latest != events_.rend() && expiry) {
      // Its expiry waits already.
    } else if (events_.size() < limit_) {
      events_.push_back(std::move(event));
    } else if (expiry) {
      // An expiry is not refused for lack of room: the oldest sighting of any node gives way, and
      // with none waiting the queue grows past its limit. With a limit of 2, sightings of a and b
      // and then an expiry of c leave b and c.
      auto sighting = std::find_if(events_.begin(), events_.end(),
                                   [](const DiscoveryEvent& e) { return std::holds_alternative<Discovered>(e); });
      if (sighting != events_.end()) events_.erase(sighting);
      events_.push_back(std::move(event));
    } else {
      return false;
    }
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
      // Looked at before the closed flag, so events queued before close() are still delivered.
      if (!events_.empty()) {
        auto e = std::move(events_.front());
        events_.pop_front();
        co_return e;
      }
      if (closed_) co_return std::nullopt;
    }
    // Waits with the lock released, then checks again, since a wake-up does not promise an event.
    co_await ready_.wait();
  }
}

}  // namespace spindlecrest::p2p::mdns
