/*
 * Moves runs of UDP datagrams with fewer system calls by having the kernel split one large buffer
 * or join several arrivals. A socket's UdpOffload carries what has been learnt about it: enabling
 * coalesced receipt makes receive_batch ask for segment sizes, and a refused offloaded send makes
 * send_segments fall back to single sends from then on. The sends and reads never block.
 */
#include "p2p/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace spindlecrest::p2p {

namespace {

// The kernel takes at most 64 segments and one IP datagram's worth of bytes per send.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxOffloadBytes = 65000;

bool send_plain(int fd, const UdpAddr& to, const std::uint8_t* data, std::size_t size) {
  ssize_t n = ::sendto(fd, data, size, MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
  return n >= 0;
}

// One send carrying several segments; false with errno set when the kernel refused it.
bool send_offloaded(int fd, const UdpAddr& to, const std::uint8_t* data, std::size_t size, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), size};
  // Aligned because a cmsghdr is laid over these raw bytes.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  return ::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0;
}

}  // namespace

void enable_coalesced_receive(int fd, UdpOffload& offload) {
  int on = 1;
  offload.receive_coalesced = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

void send_segments(int fd, UdpOffload& offload, const UdpAddr& to, const std::uint8_t* data, std::size_t size,
                   std::size_t segment) {
  if (segment == 0) return;
  while (size > 0) {
    // Rounds up: 3,000 bytes in segments of 1,200 make 3 datagrams, the last of 600.
    std::size_t count = (size + segment - 1) / segment;
    if (count > 1 && offload.send_segments) {
      // The tighter limit wins. With segments of 1,200 the byte limit allows 54, or 64,800 bytes a
      // send; with 1,000 it would allow 65, so the count of 64 applies.
      std::size_t fits = std::min(kMaxSegments, kMaxOffloadBytes / segment);
      std::size_t take = std::min(size, fits * segment);
      if (send_offloaded(fd, to, data, take, segment)) {
        data += take;
        size -= take;
        continue;
      }
      // A full buffer drops like a plain send; anything else means no offload on this socket.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;
      if (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP)
        offload.send_segments = false;
      else
        return;
    }
    std::size_t one = std::min(size, segment);
    // Only a full buffer ends the run; another error loses this one datagram and the next is still
    // tried.
    if (!send_plain(fd, to, data, one) && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    data += one;
    size -= one;
  }
}

bool receive_batch(int fd, const UdpOffload& offload, std::uint8_t* buf, std::size_t buf_size, std::size_t max_reads,
                   const DatagramSink& on) {
  for (std::size_t i = 0; i < max_reads; ++i) {
    sockaddr_storage from{};
    iovec iov{buf, buf_size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (offload.receive_coalesced) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      // An ICMP error from an earlier send shows here once; the queue behind it is still readable.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EBADF) return false;
      // A failed read uses up one of `max_reads`, so a repeating error can't keep the loop going.
      continue;
    }
    // Without a size from the kernel, the whole read counts as one datagram.
    std::size_t segment = static_cast<std::size_t>(n);
    for (cmsghdr* cm = msg.msg_controllen > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; cm != nullptr;
         cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int gso = 0;
        std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
        if (gso > 0) segment = static_cast<std::size_t>(gso);
      }
    }
    // A truncated read is dropped whole because its tail is lost. A zero segment is an empty
    // datagram, which would also keep the split below from advancing.
    if ((msg.msg_flags & MSG_TRUNC) != 0 || segment == 0) continue;
    UdpAddr addr;
    std::size_t alen = std::min<std::size_t>(msg.msg_namelen, addr.capacity());
    std::memcpy(addr.data(), &from, alen);
    addr.resize(alen);
    // 3,000 bytes with a segment of 1,200 go out as 1,200, 1,200 and 600. The next read overwrites
    // `buf`, so the sink must copy what it keeps.
    for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += segment)
      on(addr, buf + off, std::min(segment, static_cast<std::size_t>(n) - off));
  }
  return true;
}

}  // namespace spindlecrest::p2p
