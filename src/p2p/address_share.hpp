// The share of the address space one source is counted under, wherever a budget is kept per
// source: the address itself, an IPv6 one by its /64 (a v4-mapped one as its IPv4 address); and
// the wider network around it.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

namespace spindlecrest::p2p {

inline boost::asio::ip::address address_share(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address;
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return boost::asio::ip::address_v6(bytes);
}

// The network around a source, where many sources of one sender are likely to sit: an IPv4
// address by its /24, an IPv6 one by its /48.
inline boost::asio::ip::address network_share(const boost::asio::ip::address& address) {
  auto share = address_share(address);
  if (share.is_v4()) return boost::asio::ip::address_v4(share.to_v4().to_uint() & 0xFFFFFF00u);
  auto bytes = share.to_v6().to_bytes();
  std::fill(bytes.begin() + 6, bytes.end(), std::uint8_t{0});
  return boost::asio::ip::address_v6(bytes);
}

// Its text: "192.0.2.7", "2001:db8::/64".
inline std::string address_share_text(const boost::asio::ip::address& address) {
  auto share = address_share(address);
  return share.is_v4() ? share.to_string() : share.to_string() + "/64";
}

}  // namespace spindlecrest::p2p
