/*
 * Walks the interface list of the system and returns the addresses of one family that other hosts
 * may reach, sorted and without duplicates. A failing system call yields an empty list, which
 * callers cannot tell from a host without such addresses.
 */
#include "p2p/local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace spindlecrest::p2p {

std::vector<boost::asio::ip::address> interface_addresses(bool v6) {
  namespace ip = boost::asio::ip;
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (!v6 && it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
      if (!a.is_loopback() && !a.is_unspecified()) out.emplace_back(a);
    } else if (v6 && it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, 16);
      ip::address_v6 a(bytes);
      bool ula = (bytes[0] & 0xfe) == 0xfc;
      // The mask keeps the top three bits, so first bytes 0x20 to 0x3f pass. Link-local fe80::
      // matches neither test and is left out.
      bool global = (bytes[0] & 0xe0) == 0x20;
      if (ula || global) out.emplace_back(a);
    }
  }
  freeifaddrs(list);
  // unique() drops only neighbouring duplicates, so the sort must come first; it also makes the
  // result independent of interface order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace spindlecrest::p2p
