// SFTP version 3 packets: building requests and reading replies, every length checked against
// what is left of the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spindlecrest::ssh::sftp {

enum PacketType : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum StatusCode : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// The status code's name: "Ok", "Eof", "No such file", ...; "Status {n}" past the list.
std::string status_name(std::uint32_t code);

enum OpenFlags : std::uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenAppend = 0x04,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

enum AttrFlags : std::uint32_t {
  kAttrSize = 0x1,
  kAttrUidGid = 0x2,
  kAttrPermissions = 0x4,
  kAttrTimes = 0x8,
  kAttrExtended = 0x80000000u,
};

constexpr std::uint32_t kTypeMask = 0xF000;
constexpr std::uint32_t kTypeFile = 0x8000;
constexpr std::uint32_t kTypeDir = 0x4000;
constexpr std::uint32_t kTypeLink = 0xA000;

struct Attributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;

  bool is_dir() const { return permissions && (*permissions & kTypeMask) == kTypeDir; }
  bool is_regular() const { return permissions && (*permissions & kTypeMask) == kTypeFile; }
};

// One entry of a NAME reply; `name` holds the server's bytes unchanged.
struct NameEntry {
  std::string name;
  std::string long_name;
  Attributes attrs;
};

// A packet that breaks the protocol: cut short, a length past its end, a wrong type.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds one packet: length, type, then fields.
class PacketWriter {
 public:
  explicit PacketWriter(std::uint8_t type);
  PacketWriter& u8(std::uint8_t v);
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& u64(std::uint64_t v);
  PacketWriter& string(std::string_view s);
  PacketWriter& bytes(std::span<const std::uint8_t> b);
  PacketWriter& attrs(const Attributes& a);
  // The packet with its length filled in.
  std::vector<std::uint8_t> finish();

 private:
  std::vector<std::uint8_t> buf_;
};

// Reads the fields of one packet body; every read past the end throws ProtocolError.
class PacketReader {
 public:
  explicit PacketReader(std::span<const std::uint8_t> body) : data_(body) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string string();
  std::span<const std::uint8_t> string_view();
  Attributes attrs();
  std::size_t left() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> take(std::size_t n);
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Splits a byte stream into packets: `feed` bytes as they come, `next` gives each whole body
// (type first). Each body is copied once, straight into its own buffer. A length above
// `max_packet` throws ProtocolError (from `next`, after the packets before it) before anything
// of that packet is buffered; nothing fed after it is kept.
class PacketFramer {
 public:
  explicit PacketFramer(std::size_t max_packet) : max_packet_(max_packet) {}
  void set_max_packet(std::size_t max_packet) { max_packet_ = max_packet; }
  void feed(std::span<const std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> next();

 private:
  std::size_t max_packet_;
  std::uint8_t header_[4] = {};
  std::size_t header_have_ = 0;
  // The body being filled, and its length once the header is in.
  std::vector<std::uint8_t> body_;
  std::size_t body_length_ = 0;
  std::deque<std::vector<std::uint8_t>> ready_;
  std::string error_;
};

// The parsed VERSION reply.
struct ServerVersion {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};
ServerVersion parse_version(PacketReader& r);

// The body of a NAME reply after its id.
std::vector<NameEntry> parse_names(PacketReader& r);

// The body of a STATUS reply after its id; servers may leave the message out.
struct StatusFields {
  std::uint32_t code = 0;
  std::string message;
};
StatusFields parse_status(PacketReader& r);

// The limits@openssh.com reply after its id; 0 means the server sets no limit of its own.
struct ServerLimits {
  std::uint64_t max_packet = 0;
  std::uint64_t max_read = 0;
  std::uint64_t max_write = 0;
};
ServerLimits parse_limits(PacketReader& r);

}  // namespace spindlecrest::ssh::sftp
