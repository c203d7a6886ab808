#include "net/join/route.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <optional>
#include <string_view>

namespace spindlecrest::net {

namespace {

namespace ip = boost::asio::ip;

// The address of "a.b.c.d:port" or "[v6]:port"; none for anything else.
std::optional<ip::address> literal_of(std::string_view text) {
  boost::system::error_code ec;
  std::string_view host;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
  }
  auto addr = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return addr;
}

// A UDP socket's connect sends nothing; it fails at once when no route leads to the address.
bool routed(const ip::address& addr) {
  const ip::udp::endpoint to(addr, 9);
  int fd = ::socket(to.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const int rc = ::connect(fd, to.data(), static_cast<socklen_t>(to.size()));
  const int err = errno;
  ::close(fd);
  return rc == 0 || (err != ENETUNREACH && err != EHOSTUNREACH && err != EADDRNOTAVAIL);
}

}  // namespace

bool may_reach_any(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return true;
  for (const auto& text : addresses) {
    auto addr = literal_of(text);
    if (!addr || routed(*addr)) return true;
  }
  return false;
}

}  // namespace spindlecrest::net
