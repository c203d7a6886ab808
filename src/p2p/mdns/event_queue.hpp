// Discovery events handed from the side that finds them to their one consumer.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/locks.hpp"
#include "p2p/mdns/mdns.hpp"

namespace spindlecrest::p2p::mdns {

class EventQueue {
 public:
  // At most `limit` events wait; newer ones are dropped while the consumer is behind.
  explicit EventQueue(std::size_t limit) : limit_(limit) {}

  // False when the event was dropped (the queue is full or closed).
  bool push(DiscoveryEvent event);
  // Events already queued are still handed out; after them, nothing. Idempotent.
  void close();
  // The next event; nothing once closed and drained. One consumer.
  Task<std::optional<DiscoveryEvent>> next();

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::deque<DiscoveryEvent> events_;
  bool closed_ = false;
  AsyncSignal ready_;
};

}  // namespace spindlecrest::p2p::mdns
