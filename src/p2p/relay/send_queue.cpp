/*
 * Passes messages from pushing threads to one writer, with the state guarded by mutex_. A take()
 * that finds the open queue empty sets waiting_; the next accepted push() clears it and returns
 * WakeWriter, so one sleep gets one wake-up.
 */
#include "p2p/relay/send_queue.hpp"

#include <utility>

namespace spindlecrest::p2p::relay {

SendQueue::Pushed SendQueue::push(Message message) {
  std::lock_guard lock(mutex_);
  if (closed_ || queue_.size() >= capacity_) return Pushed::Dropped;
  queue_.push_back(std::move(message));
  return std::exchange(waiting_, false) ? Pushed::WakeWriter : Pushed::Queued;
}

bool SendQueue::take(std::vector<Message>& out, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (queue_.empty()) {
    waiting_ = true;
    return false;
  }
  std::size_t bytes = 0;
  // The first message goes out whatever its size. With max_bytes 2000 and sizes 1500, 400 and 300,
  // it takes two (1900) and leaves the third.
  do {
    bytes += queue_.front().size();
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  } while (!queue_.empty() && bytes + queue_.front().size() <= max_bytes);
  return true;
}

void SendQueue::writer_gone() {
  std::lock_guard lock(mutex_);
  waiting_ = false;
}

void SendQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

bool SendQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace spindlecrest::p2p::relay
