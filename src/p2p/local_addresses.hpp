// The host's up, non-loopback interface addresses of one family (IPv6: global and ULA only).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace spindlecrest::p2p {

std::vector<boost::asio::ip::address> interface_addresses(bool v6);

}  // namespace spindlecrest::p2p
