// Discovery events handed from the side that finds them to their one consumer.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/locks.hpp"
#include "p2p/mdns/mdns.hpp"

namespace spindlecrest::p2p::mdns {

// Coalesces what waits per node: a sighting of a node whose sighting waits takes its place, and
// so does an expiry (or, when its expiry waits before that sighting, the sighting just goes); a
// sighting after a waiting expiry waits behind it. A full queue drops new sightings (a later
// announcement repeats them) but never an expiry: that takes the place of the oldest waiting
// sighting, or waits beyond the limit when there is none (one per node, each one the consumer
// was told is there).
class EventQueue {
 public:
  explicit EventQueue(std::size_t limit) : limit_(limit) {}

  // False when the event was dropped (a sighting while the queue is full, or closed).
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
