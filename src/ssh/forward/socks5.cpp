/*
 * Reads a SOCKS5 greeting and request in protocol order and yields the host and port as the client
 * gave them. A length or type byte comes before each variable part, so every read is sized exactly
 * and bytes after the request stay in the source. On success no reply has been sent yet: the
 * caller still owes one through send_socks_reply.
 */
#include "ssh/forward/socks5.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/app_error.hpp"
#include "core/utf8.hpp"

namespace spindlecrest::ssh {

namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kIpv4 = 0x01;
constexpr std::uint8_t kDomain = 0x03;
constexpr std::uint8_t kIpv6 = 0x04;

AppError socks_error(std::string_view phrase) { return AppError::ssh("SOCKS client error: " + std::string(phrase)); }

std::string address_text(int family, const std::uint8_t* bytes) {
  // The IPv6 length, terminator included, is also enough for IPv4 text.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes, text, sizeof text);
  return text;
}

}  // namespace

std::string check_socks_host(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  // A name with a NUL would name another host once it is a C string.
  if (text.find('\0') != std::string::npos || !is_valid_utf8(text)) {
    throw socks_error("invalid host name");
  }
  return text;
}

Task<void> send_socks_reply(SocksSource& source, SocksReply reply) {
  // Version, reply code, reserved byte, address type, then four address bytes and two port bytes:
  // 4 + 4 + 2 = 10. Refusals carry the full length too, as the client expects a complete reply.
  const std::array<std::uint8_t, 10> bytes = {kVersion, reply, 0x00, kIpv4, 0, 0, 0, 0, 0, 0};
  co_await source.write_all(bytes);
}

Task<SocksDestination> read_socks_request(SocksSource& source) {
  std::array<std::uint8_t, 2> greeting{};
  co_await source.read_exact(greeting);
  // Another version gets no answer, since its client would not understand a SOCKS5 one.
  if (greeting[0] != kVersion) throw socks_error("only SOCKS5 is supported");
  // A count of 0 gives an empty list, which ends in the 05 FF refusal below.
  std::vector<std::uint8_t> methods(greeting[1]);
  co_await source.read_exact(methods);
  bool no_auth = std::find(methods.begin(), methods.end(), kNoAuthentication) != methods.end();
  const std::array<std::uint8_t, 2> choice = {kVersion, no_auth ? kNoAuthentication : kNoAcceptableMethod};
  // Sent even when refusing, so the client learns why before the throw ends the handshake.
  co_await source.write_all(choice);
  if (!no_auth) throw socks_error("authentication is not supported");

  std::array<std::uint8_t, 4> request{};
  co_await source.read_exact(request);
  // Refused before the address is read, so its bytes are left unread.
  if (request[1] != kConnect) {
    co_await send_socks_reply(source, kSocksCommandNotSupported);
    throw socks_error("only CONNECT is supported");
  }
  SocksDestination dest;
  switch (request[3]) {
    case kIpv4: {
      std::array<std::uint8_t, 4> a{};
      co_await source.read_exact(a);
      dest.host = address_text(AF_INET, a.data());
      break;
    }
    case kDomain: {
      std::array<std::uint8_t, 1> len{};
      co_await source.read_exact(len);
      // The length is one byte, so the name takes at most 255 bytes. It is passed on as text, not
      // resolved here.
      std::vector<std::uint8_t> name(len[0]);
      co_await source.read_exact(name);
      dest.host = check_socks_host(name);
      break;
    }
    case kIpv6: {
      std::array<std::uint8_t, 16> a{};
      co_await source.read_exact(a);
      dest.host = address_text(AF_INET6, a.data());
      break;
    }
    default:
      co_await send_socks_reply(source, kSocksAddressNotSupported);
      throw socks_error("unsupported address type");
  }
  std::array<std::uint8_t, 2> port{};
  co_await source.read_exact(port);
  // Network byte order, high byte first: 0x1F 0x90 gives 0x1F00 | 0x90 = 8080.
  dest.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return dest;
}

}  // namespace spindlecrest::ssh
