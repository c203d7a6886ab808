// The SSH wire encoding: a reader whose every length is checked against what remains, and writers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spindlecrest {

// A read past the end; `why` is "truncated {what}".
struct WireError {
  std::string why;
};

// A view of the same bytes, without a copy or a check of the encoding; it must not outlive them.
inline std::string_view wire_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Spans handed out point into the input, which must outlive them. The position moves only after a
// bounds check and never passes the end.
class WireReader {
 public:
  using Bytes = std::span<const std::uint8_t>;
  explicit WireReader(Bytes data) : data_(data) {}

  // Big-endian: 00 00 01 02 reads as 258. Each byte is widened before its shift so that a high top
  // byte cannot overflow a signed int.
  std::uint32_t u32(const char* what) {
    need(4, what);
    std::uint32_t v = (std::uint32_t{data_[pos_]} << 24) | (std::uint32_t{data_[pos_ + 1]} << 16) |
                      (std::uint32_t{data_[pos_ + 2]} << 8) | std::uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return v;
  }
  // The high half comes first, read in its own statement to fix the order. If the low half is
  // missing, the first four bytes are already consumed.
  std::uint64_t u64(const char* what) {
    std::uint64_t hi = u32(what);
    return (hi << 32) | u32(what);
  }
  std::uint8_t u8(const char* what) {
    need(1, what);
    return data_[pos_++];
  }
  Bytes bytes(std::size_t n, const char* what) {
    need(n, what);
    Bytes out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Bytes string(const char* what) { return bytes(u32(what), what); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  void need(std::size_t n, const char* what) const {
    // Comparing with what remains avoids the overflow that adding a huge `n` to the position could
    // cause.
    if (remaining() < n) throw WireError{std::string("truncated ") + what};
  }
  Bytes data_;
  std::size_t pos_ = 0;
};

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

// "abc" becomes 00 00 00 03 61 62 63. `b` must not point into `out`, whose storage may move as it
// grows.
inline void put_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  put_u32(out, static_cast<std::uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

inline void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
  put_string(out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace spindlecrest
