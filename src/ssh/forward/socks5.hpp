// The proxy side of a SOCKS5 handshake (no authentication, CONNECT only) over any byte source.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/runtime.hpp"

namespace spindlecrest::ssh {

// Reads exactly the bytes asked for and writes all it is given; failures throw AppError Io.
class SocksSource {
 public:
  virtual ~SocksSource() = default;
  virtual Task<void> read_exact(std::span<std::uint8_t> out) = 0;
  virtual Task<void> write_all(std::span<const std::uint8_t> bytes) = 0;
};

struct SocksDestination {
  std::string host;
  std::uint16_t port = 0;
};

enum SocksReply : std::uint8_t {
  kSocksSucceeded = 0x00,
  kSocksConnectionRefused = 0x05,
  kSocksCommandNotSupported = 0x07,
  kSocksAddressNotSupported = 0x08,
};

// Runs the handshake up to the destination; the reply waits for the channel. A refusal sends
// what the protocol asks (nothing, 05 FF, or a reply) and throws AppError Ssh "SOCKS client error: …".
Task<SocksDestination> read_socks_request(SocksSource& source);
// The 10-byte reply with a zero IPv4 bound address.
Task<void> send_socks_reply(SocksSource& source, SocksReply reply);
// The name's bytes as text; holding a NUL or not UTF-8: "SOCKS client error: invalid host name".
std::string check_socks_host(std::span<const std::uint8_t> bytes);

}  // namespace spindlecrest::ssh
