// A relay session's outgoing messages, shared by the threads that queue them and the session's
// writer. Bounded: when full the newest is dropped (the transport sends it again). The writer
// takes them in batches.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace spindlecrest::p2p::relay {

using Message = std::vector<std::uint8_t>;

class SendQueue {
 public:
  explicit SendQueue(std::size_t capacity) : capacity_(capacity) {}

  enum class Pushed { Queued, WakeWriter, Dropped };
  Pushed push(Message message);

  // Moves queued messages into `out`: at least one, then more while they stay within `max_bytes`.
  // False when there are none (then the next push says WakeWriter) or the queue is closed.
  bool take(std::vector<Message>& out, std::size_t max_bytes);

  // The writer stopped: pushes queue without waking it.
  void writer_gone();
  // Drops what is queued; every later push is dropped.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Message> queue_;
  std::size_t capacity_;
  bool waiting_ = false;
  bool closed_ = false;
};

}  // namespace spindlecrest::p2p::relay
