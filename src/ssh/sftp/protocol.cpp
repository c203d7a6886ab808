/*
 * Turns SFTP requests into bytes and the server's bytes back into fields. PacketWriter appends
 * big-endian fields behind a space kept for the length, which finish fills in. In the other
 * direction PacketFramer cuts the stream into bodies, and a PacketReader walks one body from front
 * to back while the parse functions take fields in wire order. Lengths and counts come from the
 * server, so they are checked before memory is reserved or bytes are read.
 */
#include "ssh/sftp/protocol.hpp"

#include <algorithm>
#include <cstring>

namespace spindlecrest::ssh::sftp {

std::string status_name(std::uint32_t code) {
  static constexpr const char* kNames[] = {
      "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
      "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  // Codes 0 to 8 index the table; 9 gives "Status 9".
  if (code < std::size(kNames)) return kNames[code];
  return "Status " + std::to_string(code);
}

PacketWriter::PacketWriter(std::uint8_t type) {
  buf_.reserve(64);
  // Four bytes held for the length, which is known only in finish.
  buf_.resize(4);
  buf_.push_back(type);
}

PacketWriter& PacketWriter::u8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> s));
  return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

PacketWriter& PacketWriter::string(std::string_view s) {
  return bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

PacketWriter& PacketWriter::bytes(std::span<const std::uint8_t> b) {
  u32(static_cast<std::uint32_t>(b.size()));
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

PacketWriter& PacketWriter::attrs(const Attributes& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  // An owner or a time is sent only as a pair; a uid without a gid is left out. The flags must
  // match the fields written below, in the same order: size and permissions give 0x5, then 8 and 4
  // bytes.
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrTimes;
  u32(flags);
  if (a.size) u64(*a.size);
  if (a.uid && a.gid) u32(*a.uid).u32(*a.gid);
  if (a.permissions) u32(*a.permissions);
  if (a.atime && a.mtime) u32(*a.atime).u32(*a.mtime);
  return *this;
}

std::vector<std::uint8_t> PacketWriter::finish() {
  // The length does not count its own four bytes: a type and one u32 make a buffer of 9 and a
  // length of 5. The buffer is moved out, so a writer serves for one packet.
  auto n = static_cast<std::uint32_t>(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return std::move(buf_);
}

std::span<const std::uint8_t> PacketReader::take(std::size_t n) {
  // Compared with what is left rather than by adding to pos_, so a huge n cannot wrap around. A
  // failed take leaves the position alone.
  if (n > left()) throw ProtocolError("the server sent a truncated packet");
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::uint8_t PacketReader::u8() { return take(1)[0]; }

std::uint32_t PacketReader::u32() {
  auto s = take(4);
  return (std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16) | (std::uint32_t{s[2]} << 8) | s[3];
}

std::uint64_t PacketReader::u64() {
  // Read in a statement of its own, because the order of two calls within one expression is not
  // fixed.
  std::uint64_t hi = u32();
  return (hi << 32) | u32();
}

// The view points into the packet body and is good only as long as that body lives.
std::span<const std::uint8_t> PacketReader::string_view() { return take(u32()); }

std::string PacketReader::string() {
  auto s = string_view();
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

Attributes PacketReader::attrs() {
  Attributes a;
  std::uint32_t flags = u32();
  if (flags & kAttrSize) a.size = u64();
  if (flags & kAttrUidGid) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & kAttrPermissions) a.permissions = u32();
  if (flags & kAttrTimes) {
    a.atime = u32();
    a.mtime = u32();
  }
  if (flags & kAttrExtended) {
    // Each pair takes at least 8 bytes, so a count past what is left fails on its first read.
    std::uint32_t count = u32();
    // The pairs are dropped but must be stepped over, or the next entry of a NAME reply would
    // start in the wrong place.
    for (std::uint32_t i = 0; i < count; ++i) {
      string_view();
      string_view();
    }
  }
  return a;
}

// Bytes may be cut anywhere, even inside the length. header_have_ stays at 4 while a body fills,
// so the next call carries on with that body.
void PacketFramer::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && error_.empty()) {
    if (header_have_ < 4) {
      std::size_t n = std::min(4 - header_have_, bytes.size());
      std::memcpy(header_ + header_have_, bytes.data(), n);
      header_have_ += n;
      bytes = bytes.subspan(n);
      if (header_have_ < 4) return;
      std::size_t len = (std::size_t{header_[0]} << 24) | (std::size_t{header_[1]} << 16) |
                        (std::size_t{header_[2]} << 8) | header_[3];
      if (len == 0) {
        error_ = "the server sent an empty packet";
        return;
      }
      // Checked before the reserve, so a claimed length cannot allocate more than the limit.
      if (len > max_packet_) {
        error_ = "the server sent a packet of " + std::to_string(len) + " bytes, more than the limit of " +
                 std::to_string(max_packet_);
        return;
      }
      body_length_ = len;
      body_.reserve(len);
    }
    std::size_t n = std::min(body_length_ - body_.size(), bytes.size());
    body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (body_.size() == body_length_) {
      ready_.push_back(std::move(body_));
      // A moved-from vector has no promised content, and the next packet counts on body_ being
      // empty.
      body_ = {};
      header_have_ = 0;
    }
  }
}

std::optional<std::vector<std::uint8_t>> PacketFramer::next() {
  if (ready_.empty()) {
    // Whole packets that came before the error are given out first; after that every call throws.
    if (!error_.empty()) throw ProtocolError(error_);
    return std::nullopt;
  }
  auto body = std::move(ready_.front());
  ready_.pop_front();
  return body;
}

ServerVersion parse_version(PacketReader& r) {
  ServerVersion v;
  v.version = r.u32();
  while (r.left() > 0) {
    auto name = r.string();
    auto data = r.string();
    v.extensions.emplace_back(std::move(name), std::move(data));
  }
  return v;
}

std::vector<NameEntry> parse_names(PacketReader& r) {
  std::uint32_t count = r.u32();
  // Each entry takes at least 12 bytes.
  if (count > r.left() / 12) throw ProtocolError("the server sent a name count past its packet");
  std::vector<NameEntry> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    NameEntry e;
    e.name = r.string();
    e.long_name = r.string();
    e.attrs = r.attrs();
    out.push_back(std::move(e));
  }
  return out;
}

StatusFields parse_status(PacketReader& r) {
  StatusFields s;
  s.code = r.u32();
  // Under 4 bytes cannot hold a string length, so the message stays empty; whatever follows the
  // message is not read.
  if (r.left() >= 4) s.message = r.string();
  return s;
}

ServerLimits parse_limits(PacketReader& r) {
  ServerLimits l;
  l.max_packet = r.u64();
  l.max_read = r.u64();
  l.max_write = r.u64();
  return l;
}

}  // namespace spindlecrest::ssh::sftp
