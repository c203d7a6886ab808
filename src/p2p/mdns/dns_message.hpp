// DNS messages as multicast DNS carries them: questions and resource records of the kinds
// discovery uses. The reader is for untrusted input: every bound failing drops the packet.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/crypto.hpp"

namespace spindlecrest::p2p::mdns {

inline constexpr std::size_t kMaxPacket = 9000;
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxLabelBytes = 63;
inline constexpr int kMaxPointerJumps = 16;
inline constexpr std::size_t kMaxEntries = 64;

enum RrType : std::uint16_t { kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33, kAny = 255 };
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kFlagResponse = 0x8400;  // QR and AA

// Labels as sent; compared without regard to ASCII case.
using Name = std::vector<std::string>;
bool same_name(const Name& a, const Name& b);
Name name_of(std::string_view dotted);  // "a.b.local" (labels without dots)
std::string dotted(const Name& name);

struct Question {
  Name name;
  std::uint16_t type = kPtr;
  bool unicast_response = false;
};

struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
};
struct Ptr {
  Name target;
};
struct Txt {
  std::vector<std::string> strings;
};
struct Other {};
using RData = std::variant<Ptr, Srv, Txt, boost::asio::ip::address_v4, boost::asio::ip::address_v6, Other>;

struct Record {
  Name name;
  std::uint16_t type = kPtr;
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  RData data = Other{};
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  // Answers, authority and additional records, in that order.
  std::vector<Record> records;
  bool is_response() const { return (flags & 0x8000) != 0; }
};

// Names uncompressed; Other records are not written. Empty when the message would not fit.
std::vector<std::uint8_t> encode_message(const Message& message);
// Nothing when the packet breaks any bound (size, names, pointers, counts, record lengths).
std::optional<Message> parse_message(ByteView packet);

}  // namespace spindlecrest::p2p::mdns
