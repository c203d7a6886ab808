/*
 * Passes datagrams between two ends in one process: send on one end runs the other's receiver
 * directly, in the sending thread and under the receiving end's mutex.
 */
#include "p2p/memory_path.hpp"

namespace spindlecrest::p2p {

std::pair<std::shared_ptr<MemoryPath>, std::shared_ptr<MemoryPath>> MemoryPath::pair(UdpAddr a, UdpAddr b) {
  std::shared_ptr<MemoryPath> first(new MemoryPath(a, b));
  std::shared_ptr<MemoryPath> second(new MemoryPath(b, a));
  first->peer_ = second;
  second->peer_ = first;
  return {first, second};
}

void MemoryPath::send(const UdpAddr& to, std::vector<std::uint8_t> datagram) {
  if (to != peer_address_) return;
  if (auto peer = peer_.lock()) peer->deliver(own_, std::move(datagram));
}

void MemoryPath::attach(Receiver receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = std::move(receiver);
}

void MemoryPath::detach() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
}

void MemoryPath::deliver(const UdpAddr& from, std::vector<std::uint8_t> datagram) {
  // Held through the call, so detach waits for a running receiver; the receiver must not attach or
  // detach this end itself.
  std::lock_guard lock(mutex_);
  if (receiver_) receiver_(from, std::move(datagram));
}

}  // namespace spindlecrest::p2p
