/*
 * Turns Message values into DNS packets and back. Encoding runs through a Writer that appends to
 * one buffer, parsing through a Reader that moves a cursor over the packet; both go through the
 * header, then the questions, then the records. Failure is all or nothing: one bad name or length
 * makes the encoder return an empty vector and the parser nothing, so a half-done result does not
 * reach the caller. Name comparison and conversion to and from dotted text stand apart from both.
 */
#include "p2p/mdns/dns_message.hpp"

#include <algorithm>

namespace spindlecrest::p2p::mdns {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_label(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Appends integers in network byte order. A name that fails may already have left labels in the
// buffer, so the caller has to discard the whole message.
class Writer {
 public:
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  bool name(const Name& n) {
    // Starts at 1 for the closing zero byte; each label adds its length byte and its text, so
    // "a.local" counts 1 + 2 + 6 = 9.
    std::size_t total = 1;
    for (const auto& label : n) {
      if (label.empty() || label.size() > kMaxLabelBytes) return false;
      total += label.size() + 1;
      u8(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    u8(0);
    return total <= kMaxNameBytes;
  }
  std::vector<std::uint8_t> out;
};

// Bounds-checked cursor over the packet, which it does not own. The position must stay within the
// data, since bytes() and left() subtract it from the size; skip() does not check, so its caller
// has to.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > data_.size()) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > data_.size()) return false;
    v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = (static_cast<std::uint32_t>(hi) << 16) | lo;
    return true;
  }
  bool bytes(std::size_t n, std::string& out) {
    if (n > data_.size() - pos_) return false;
    out.assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return true;
  }

  // A name at the current position; pointers go only backwards, at most 16 of them.
  bool name(Name& out) {
    out.clear();
    std::size_t at = pos_;
    // Where reading goes on after the name: just behind the first pointer, however many jumps
    // follow it.
    std::size_t resume = 0;
    bool jumped = false;
    int jumps = 0;
    std::size_t total = 1;
    while (true) {
      if (at >= data_.size()) return false;
      std::uint8_t len = data_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= data_.size()) return false;
        // The low 14 bits are an offset from the start of the packet: C0 0C points to byte 12,
        // right behind the header.
        std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | data_[at + 1];
        // Going backwards alone does not rule out a cycle, as the labels at the target can lead
        // forward to the same pointer again; the jump count and the total name size end it.
        if (target >= at || ++jumps > kMaxPointerJumps) return false;
        if (!jumped) resume = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // The top bits 01 and 10 are neither label nor pointer. Past this check a length is at most
      // 63.
      if ((len & 0xC0) != 0) return false;
      if (len == 0) {
        pos_ = jumped ? resume : at + 1;
        return true;
      }
      total += len + 1u;
      if (total > kMaxNameBytes || at + 1 + len > data_.size()) return false;
      out.emplace_back(reinterpret_cast<const char*>(data_.data() + at + 1), len);
      at += 1 + len;
    }
  }

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return data_.size() - pos_; }
  void skip(std::size_t n) { pos_ += n; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Reads one record's data into the variant by type and leaves the cursor behind it. The caller
// must have checked that `length` bytes are left, because the default case skips them unchecked.
bool read_rdata(Reader& r, std::uint16_t type, std::uint16_t length, RData& out) {
  std::size_t end = r.pos() + length;
  switch (type) {
    case kPtr: {
      Ptr p;
      if (!r.name(p.target)) return false;
      out = std::move(p);
      break;
    }
    case kSrv: {
      Srv s;
      if (!r.u16(s.priority) || !r.u16(s.weight) || !r.u16(s.port) || !r.name(s.target)) return false;
      out = std::move(s);
      break;
    }
    case kTxt: {
      Txt t;
      while (r.pos() < end) {
        std::uint8_t n = 0;
        std::string s;
        if (!r.u8(n) || r.pos() + n > end || !r.bytes(n, s)) return false;
        // Empty strings are dropped, so data of a single zero byte gives an empty list, the form
        // the encoder writes for one.
        if (!s.empty()) t.strings.push_back(std::move(s));
        if (t.strings.size() > kMaxEntries) return false;
      }
      out = std::move(t);
      break;
    }
    case kA: {
      if (length != 4) return false;
      std::string raw;
      if (!r.bytes(4, raw)) return false;
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(raw.begin(), raw.end(), b.begin());
      out = boost::asio::ip::address_v4(b);
      break;
    }
    case kAaaa: {
      if (length != 16) return false;
      std::string raw;
      if (!r.bytes(16, raw)) return false;
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(raw.begin(), raw.end(), b.begin());
      out = boost::asio::ip::address_v6(b);
      break;
    }
    default:
      r.skip(length);
      out = Other{};
      return true;
  }
  // Names are bounded by the packet, not by the record, so one could run past the stated length or
  // stop short of it; either refuses the packet.
  return r.pos() == end;
}

}  // namespace

bool same_name(const Name& a, const Name& b) {
  // The sizes are compared first because this form of equal() would read past a shorter second
  // name.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_label);
}

// Empty labels vanish, so "a..local." gives the two labels a and local. Lengths are not checked
// here; the encoder refuses a label or name that is too long.
Name name_of(std::string_view text) {
  Name out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    if (dot > start) out.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

std::string dotted(const Name& name) {
  std::string out;
  for (const auto& label : name) out += label + ".";
  return out;
}

std::vector<std::uint8_t> encode_message(const Message& m) {
  Writer w;
  std::size_t records = 0;
  // The header count has to match what the loop below writes, and that loop leaves Other records
  // out.
  for (const auto& r : m.records) records += std::holds_alternative<Other>(r.data) ? 0 : 1;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(records));
  // The authority and additional counts stay zero: every record goes out as an answer, even one
  // parsed from another section.
  w.u16(0);
  w.u16(0);
  for (const auto& q : m.questions) {
    if (!w.name(q.name)) return {};
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(kClassIn | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto& r : m.records) {
    if (std::holds_alternative<Other>(r.data)) continue;
    if (!w.name(r.name)) return {};
    w.u16(r.type);
    w.u16(static_cast<std::uint16_t>(kClassIn | (r.cache_flush ? 0x8000 : 0)));
    w.u32(r.ttl);
    // The data length is known only once the data is written, so two bytes are reserved and filled
    // in afterwards. For an IPv4 address the buffer grows by 2 + 4, and taking off the 2 leaves 4.
    std::size_t length_at = w.out.size();
    w.u16(0);
    bool ok = std::visit(
        [&w](const auto& d) -> bool {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, Ptr>) {
            return w.name(d.target);
          } else if constexpr (std::is_same_v<T, Srv>) {
            w.u16(d.priority);
            w.u16(d.weight);
            w.u16(d.port);
            return w.name(d.target);
          } else if constexpr (std::is_same_v<T, Txt>) {
            for (const auto& s : d.strings) {
              if (s.size() > 255) return false;
              w.u8(static_cast<std::uint8_t>(s.size()));
              w.out.insert(w.out.end(), s.begin(), s.end());
            }
            // Text data needs at least one string, so an empty list becomes one string of length
            // zero.
            if (d.strings.empty()) w.u8(0);
            return true;
          } else if constexpr (std::is_same_v<T, Other>) {
            return true;
          } else {
            auto b = d.to_bytes();
            w.out.insert(w.out.end(), b.begin(), b.end());
            return true;
          }
        },
        r.data);
    if (!ok) return {};
    std::size_t length = w.out.size() - length_at - 2;
    w.out[length_at] = static_cast<std::uint8_t>(length >> 8);
    w.out[length_at + 1] = static_cast<std::uint8_t>(length);
  }
  // Also covers the 16-bit casts above: a length or count too large for its field would need a
  // buffer far beyond this limit.
  if (w.out.size() > kMaxPacket) return {};
  return std::move(w.out);
}

std::optional<Message> parse_message(ByteView packet) {
  if (packet.size() > kMaxPacket) return std::nullopt;
  Reader r(packet);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return std::nullopt;
  // Added as size_t, since the sum of three 16-bit counts can exceed 16 bits. The limit is applied
  // before any entry is read.
  std::size_t records = std::size_t{an} + ns + ar;
  if (qd + records > kMaxEntries) return std::nullopt;
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    std::uint16_t cls = 0;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return std::nullopt;
    q.unicast_response = (cls & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  for (std::size_t i = 0; i < records; ++i) {
    Record rec;
    std::uint16_t cls = 0, length = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(length)) return std::nullopt;
    // Must come before read_rdata, whose skip of unknown types relies on it.
    if (length > r.left()) return std::nullopt;
    rec.cache_flush = (cls & 0x8000) != 0;
    if (!read_rdata(r, rec.type, length, rec.data)) return std::nullopt;
    m.records.push_back(std::move(rec));
  }
  return m;
}

}  // namespace spindlecrest::p2p::mdns
