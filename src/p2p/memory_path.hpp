// An in-memory packet path: two ends of one pipe, each owning the other end's address.
#pragma once

#include <mutex>

#include "p2p/types.hpp"

namespace spindlecrest::p2p {

class MemoryPath : public PacketPath {
 public:
  // `a` is the first end's own address, `b` the second's.
  static std::pair<std::shared_ptr<MemoryPath>, std::shared_ptr<MemoryPath>> pair(UdpAddr a, UdpAddr b);

  bool owns(const UdpAddr& address) const override { return address == peer_address_; }
  UdpAddr local_address() const override { return own_; }
  void send(const UdpAddr& to, std::vector<std::uint8_t> datagram) override;
  void attach(Receiver receiver) override;
  void detach() override;

 private:
  MemoryPath(UdpAddr own, UdpAddr peer) : own_(own), peer_address_(peer) {}
  void deliver(const UdpAddr& from, std::vector<std::uint8_t> datagram);

  UdpAddr own_;
  UdpAddr peer_address_;
  std::weak_ptr<MemoryPath> peer_;
  std::mutex mutex_;
  Receiver receiver_;
};

}  // namespace spindlecrest::p2p
