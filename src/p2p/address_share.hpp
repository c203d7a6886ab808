// The share of the address space one source is counted under, wherever a budget is kept per
// source: the address itself, an IPv6 one by its /64 (a v4-mapped one as its IPv4 address); the
// wider network around it; and the source a connection's budgets are kept under.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>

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

// The source a connection's budgets are kept under, by the endpoint and by what it serves: a
// direct connection's address share; a relayed one's own address (a relay gives each node it
// reaches an address of its own, all of them in one /64), marked relayed.
struct Source {
  boost::asio::ip::address share;
  bool relayed = false;

  // "192.0.2.7", "2001:db8::/64", "relayed 100::1:0:0:0:5".
  std::string text() const { return relayed ? "relayed " + share.to_string() : address_share_text(share); }
  friend bool operator==(const Source& a, const Source& b) { return a.relayed == b.relayed && a.share == b.share; }
  friend bool operator<(const Source& a, const Source& b) {
    return std::tie(a.relayed, a.share) < std::tie(b.relayed, b.share);
  }
};

// That of a connection from `address`, through a packet path (a relay) or not.
inline Source source_of(bool through_path, const boost::asio::ip::address& address) {
  return through_path ? Source{address, true} : Source{address_share(address), false};
}

}  // namespace spindlecrest::p2p
