// SFTP replies as a server's byte stream: the framer gives the same packets however the stream is
// cut, each packet is the stream's own bytes and within the bound, and every reply reader either
// reads a packet or refuses it with ProtocolError; names and attributes it reads write back the same.
//
// The first byte picks the packet bound and how the stream is cut; the rest is the stream.
#include <cstring>
#include <vector>

#include "check.hpp"
#include "ssh/sftp/protocol.hpp"

using namespace spindlecrest::ssh::sftp;

namespace {

using Bytes = std::vector<std::uint8_t>;

bool same_attrs(const Attributes& a, const Attributes& b) {
  return a.size == b.size && a.uid == b.uid && a.gid == b.gid && a.permissions == b.permissions && a.atime == b.atime &&
         a.mtime == b.mtime;
}

// Every packet fed, then the error if the stream broke the framing.
struct Framed {
  std::vector<Bytes> bodies;
  bool failed = false;
};

template <class Cut>
Framed frame(std::size_t bound, std::span<const std::uint8_t> stream, Cut cut) {
  PacketFramer framer(bound);
  Framed out;
  std::size_t at = 0;
  while (at < stream.size() && !out.failed) {
    std::size_t n = std::min(cut(at), stream.size() - at);
    framer.feed(stream.subspan(at, n));
    at += n;
    try {
      while (auto body = framer.next()) out.bodies.push_back(std::move(*body));
    } catch (const ProtocolError&) {
      out.failed = true;
    }
  }
  return out;
}

void read_names(PacketReader& r) {
  auto names = parse_names(r);
  PacketWriter w(kName);
  w.u32(static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) w.string(n.name).string(n.long_name).attrs(n.attrs);
  auto packet = w.finish();
  PacketReader again({packet.data() + 5, packet.size() - 5});
  auto back = parse_names(again);
  FUZZ_CHECK(again.left() == 0);
  FUZZ_CHECK(back.size() == names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    FUZZ_CHECK(back[i].name == names[i].name);
    FUZZ_CHECK(back[i].long_name == names[i].long_name);
    FUZZ_CHECK(same_attrs(back[i].attrs, names[i].attrs));
  }
}

void read_attrs(PacketReader& r) {
  auto attrs = r.attrs();
  auto packet = PacketWriter(kAttrs).attrs(attrs).finish();
  PacketReader again({packet.data() + 5, packet.size() - 5});
  FUZZ_CHECK(same_attrs(again.attrs(), attrs));
  FUZZ_CHECK(again.left() == 0);
}

void read_data(PacketReader& r) {
  std::size_t left = r.left();
  auto data = r.string_view();
  FUZZ_CHECK(data.size() + 4 <= left);
}

void read_version(PacketReader& r) {
  auto v = parse_version(r);
  FUZZ_CHECK(r.left() == 0);
  (void)v;
}

void read_status(PacketReader& r) { (void)parse_status(r); }
void read_handle(PacketReader& r) { (void)r.string(); }
void read_limits(PacketReader& r) { (void)parse_limits(r); }

using Reader = void (*)(PacketReader&);

// Only ProtocolError may come out of a reader.
void try_read(Reader read, std::span<const std::uint8_t> fields) {
  PacketReader r(fields);
  try {
    read(r);
  } catch (const ProtocolError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  // Small bounds reach the refusal; the client's least bound and its ceiling are the real ones.
  static constexpr std::size_t kBounds[] = {16, 300, 257 * 1024, 16 * 1024 * 1024};
  const std::size_t bound = kBounds[pick & 3];

  const auto whole = frame(bound, stream, [](std::size_t) { return std::size_t(-1); });
  // Cut into pieces of 1 to 8 bytes, or after every byte the first byte's upper bits pick.
  const std::size_t step = 1 + ((pick >> 2) & 7);
  const auto cut =
      frame(bound, stream, [&](std::size_t at) { return (pick & 0x20) ? step : 1 + (at * 7 + pick) % step; });
  FUZZ_CHECK(cut.failed == whole.failed);
  FUZZ_CHECK(cut.bodies == whole.bodies);

  // Each packet is its length and then its body, straight from the stream, in order.
  std::size_t at = 0;
  for (const auto& body : whole.bodies) {
    FUZZ_CHECK(!body.empty() && body.size() <= bound);
    FUZZ_CHECK(at + 4 + body.size() <= stream.size());
    const std::size_t length = (std::size_t{stream[at]} << 24) | (std::size_t{stream[at + 1]} << 16) |
                               (std::size_t{stream[at + 2]} << 8) | stream[at + 3];
    FUZZ_CHECK(length == body.size());
    FUZZ_CHECK(std::memcmp(stream.data() + at + 4, body.data(), body.size()) == 0);
    at += 4 + body.size();
  }

  static constexpr Reader kReaders[] = {read_version, read_status, read_handle, read_data,
                                        read_names,   read_attrs,  read_limits};
  for (const auto& body : whole.bodies) {
    // The version reply has no id; every other reply's fields start after it.
    if (body[0] == kVersion) try_read(read_version, std::span(body).subspan(1));
    if (body.size() < 5) continue;
    for (auto read : kReaders) try_read(read, std::span(body).subspan(5));
  }
  return 0;
}
