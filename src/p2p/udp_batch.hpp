// Batched UDP I/O on a socket descriptor: several equal-sized datagrams in one send (segmentation
// offload where the kernel has it) and coalesced datagrams on receipt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "p2p/types.hpp"

namespace spindlecrest::p2p {

// Per socket: whether the kernel accepted segmentation offload so far.
struct UdpOffload {
  bool send_segments = true;
  bool receive_coalesced = false;
};

// Asks for coalesced receipt; remembers in `offload` whether the kernel has it.
void enable_coalesced_receive(int fd, UdpOffload& offload);

// Sends `size` bytes as datagrams of `segment` bytes each (the last may be shorter). Without
// offload each datagram goes in a send of its own. A full socket buffer drops what did not fit.
void send_segments(int fd, UdpOffload& offload, const UdpAddr& to, const std::uint8_t* data, std::size_t size,
                   std::size_t segment);

// Reads what is queued, at most `max_reads` receive calls, handing each datagram to `on`. Returns
// true when the bound was reached before the socket ran dry: the caller reads again without waiting
// for readiness, which an edge-triggered reactor reports only for new arrivals.
using DatagramSink = std::function<void(const UdpAddr& from, const std::uint8_t* data, std::size_t size)>;
bool receive_batch(int fd, const UdpOffload& offload, std::uint8_t* buf, std::size_t buf_size, std::size_t max_reads,
                   const DatagramSink& on);

}  // namespace spindlecrest::p2p
