/*
 * Turns raw socket bytes into WebSocket messages and back, and computes the two handshake values.
 * A reader's owner reads into `space()`, reports the count with `filled()`, then calls `next()`
 * until it answers Need; `preload()` feeds in bytes that came by another way. Payloads are
 * unmasked inside the read buffer and handed out as views, so a caller must finish with one before
 * asking for more room. The writer appends frames to a caller's buffer and draws its mask keys
 * from a pool.
 */
#include "p2p/relay/frames.hpp"

#include <cstring>
#include <utility>

#include "crypto/crypto.hpp"

namespace spindlecrest::p2p::relay {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
// Masks drawn from the system's random source at a time.
constexpr std::size_t kMaskPool = 4096;
// The largest length the 7-bit field holds by itself, since 126 and 127 announce a longer length
// field.
constexpr std::size_t kMaxControl = 125;

// XOR is its own inverse, so this both masks and unmasks. The key is doubled to take eight bytes a
// step; as 8 is a multiple of 4, the tail starts again at key[0]. With 13 bytes, one step covers 0
// to 7 and the loop below covers 8 to 12 with key bytes 0, 1, 2, 3, 0.
void unmask(std::uint8_t* p, std::size_t n, const std::uint8_t* key) {
  std::uint32_t k32;
  std::memcpy(&k32, key, 4);
  std::uint64_t k64 = (std::uint64_t{k32} << 32) | k32;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k64;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i % 4];
}

}  // namespace

FrameReader::FrameReader(Side side, std::size_t max_message) : side_(side), max_(max_message), buf_(kReadBuffer) {}

std::span<std::uint8_t> FrameReader::space() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    // The two ranges may overlap, which memcpy does not allow.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void FrameReader::filled(std::size_t n) { end_ += n; }

void FrameReader::preload(std::span<const std::uint8_t> bytes) {
  auto room = space();
  if (bytes.size() > room.size()) buf_.resize(end_ + bytes.size());
  std::memcpy(buf_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

FrameReader::Frame FrameReader::next() {
  // A joined message is returned as a view of `partial_`, so it can be dropped only on the call
  // after the one that returned it.
  if (std::exchange(partial_done_, false)) partial_.clear();
  while (true) {
    const std::size_t avail = end_ - begin_;
    // Each return of Need leaves `begin_` where it was, so the same header is parsed again from
    // its start once more bytes are in.
    if (avail < 2) return {};
    const std::uint8_t* p = buf_.data() + begin_;
    const bool fin = p[0] & 0x80;
    const std::uint8_t op = p[0] & 0x0f;
    const bool masked = p[1] & 0x80;
    std::uint64_t len = p[1] & 0x7f;
    std::size_t head = 2;
    // No extension was agreed; clients mask every frame, servers none.
    if ((p[0] & 0x70) != 0 || masked != (side_ == Side::Server)) return fail(ReadEnd::BadFrame);
    if (len == 126) {
      if (avail < 4) return {};
      len = (std::uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (avail < 10) return {};
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      head = 10;
    }
    const bool control = op & 0x8;
    if (control) {
      if (!fin || len > kMaxControl || (op != 0x8 && op != 0x9 && op != 0xa)) return fail(ReadEnd::BadFrame);
    } else {
      // A continuation (0x0) must come exactly when a fragmented message is open, and a new
      // message only when none is.
      if (op > 0x2 || (op == 0x0) != in_message_) return fail(ReadEnd::BadFrame);
      if (op == 0x1) return fail(ReadEnd::NotBinary);
      // Written as a subtraction so that a 64-bit length from the peer cannot wrap a sum. The same
      // check keeps `partial_` at or below `max_`.
      if (len > max_ - partial_.size()) return fail(ReadEnd::TooLarge);
    }
    if (masked) head += 4;
    if (avail < head + len) return {};
    std::uint8_t* payload = buf_.data() + begin_ + head;
    const auto n = static_cast<std::size_t>(len);
    if (masked) unmask(payload, n, payload - 4);
    begin_ += head + n;
    std::span<const std::uint8_t> data{payload, n};
    if (control) {
      auto kind = op == 0x8 ? Frame::Close : op == 0x9 ? Frame::Ping : Frame::Pong;
      return {kind, data};
    }
    // Control frames returned above leave `partial_` and `in_message_` alone, so a ping may arrive
    // between two fragments.
    if (!fin || in_message_) {
      partial_.insert(partial_.end(), data.begin(), data.end());
      in_message_ = !fin;
      if (!fin) continue;
      partial_done_ = true;
      return {Frame::Message, partial_};
    }
    return {Frame::Message, data};
  }
}

void FrameWriter::put(std::vector<std::uint8_t>& out, Opcode op, std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  const bool mask = side_ == Side::Client;
  // The longest header: 2 bytes, 8 of extended length and 4 of mask key.
  std::uint8_t head[14];
  std::size_t h = 0;
  head[h++] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  const std::uint8_t mask_bit = mask ? 0x80 : 0;
  // The shortest length form that fits is used, high byte first: 200 bytes give 126, 0x00, 0xc8,
  // and 70000 bytes need the eight-byte form.
  if (n < 126) {
    head[h++] = static_cast<std::uint8_t>(mask_bit | n);
  } else if (n <= 0xffff) {
    head[h++] = mask_bit | 126;
    head[h++] = static_cast<std::uint8_t>(n >> 8);
    head[h++] = static_cast<std::uint8_t>(n);
  } else {
    head[h++] = mask_bit | 127;
    for (int i = 7; i >= 0; --i) head[h++] = static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i));
  }
  std::array<std::uint8_t, 4> key{};
  if (mask) {
    key = next_mask();
    std::memcpy(head + h, key.data(), 4);
    h += 4;
  }
  const std::size_t at = out.size();
  out.resize(at + h + n);
  std::memcpy(out.data() + at, head, h);
  if (n > 0) std::memcpy(out.data() + at + h, payload.data(), n);
  if (mask) unmask(out.data() + at + h, n, key.data());
}

std::array<std::uint8_t, 4> FrameWriter::next_mask() {
  // An empty pool also lands here, so the first call fills it. One fill gives 4096 / 4 = 1024
  // keys, each used once.
  if (used_ + 4 > keys_.size()) {
    keys_.resize(kMaskPool);
    random_bytes(keys_);
    used_ = 0;
  }
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), keys_.data() + used_, 4);
  used_ += 4;
  return key;
}

std::string websocket_key() {
  std::array<std::uint8_t, 16> nonce;
  random_bytes(nonce);
  return to_base64(nonce);
}

std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += kGuid;
  return to_base64(sha1({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

}  // namespace spindlecrest::p2p::relay
