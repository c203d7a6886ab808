// The source a connection's share of a budget is counted under.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace spindlecrest::p2p {

// The address itself for IPv4 (an IPv4-mapped IPv6 address as IPv4), its /64 for IPv6: one
// network holds one share however many addresses it takes.
boost::asio::ip::address address_share(const boost::asio::ip::address& address);

}  // namespace spindlecrest::p2p
