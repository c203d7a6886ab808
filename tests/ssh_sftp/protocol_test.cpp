// Packet reading and writing: every malformed reply is an error, never a crash.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ssh/sftp/protocol.hpp"

namespace spindlecrest::ssh::sftp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks packet writing, reading and framing on byte vectors in memory, without a server or a
// stream. body_of() cuts a finished packet down to its fields, which PacketReader then takes
// apart. Broken fields have to throw, and good ones have to come back as written. PacketFramer is
// tested a level below, on the length that precedes each packet.
Bytes body_of(PacketWriter w) {
  auto p = w.finish();
  // The four length bytes and the type byte are left out. The type given to the writer therefore
  // does not matter to these tests.
  return Bytes(p.begin() + 5, p.end());
}

TEST(SftpProtocol, MalformedRepliesAreErrors) {
  struct Case {
    const char* what;
    Bytes body;
    std::function<void(PacketReader&)> parse;
  };
  auto names = [](PacketReader& r) { parse_names(r); };
  auto attrs = [](PacketReader& r) { r.attrs(); };
  auto str = [](PacketReader& r) { r.string(); };
  // The counts of 0xffffffff are followed by one entry at most, so parsing must throw when the
  // bytes run out and must not rely on the count. The cut string announces three bytes and has
  // two.
  const Case cases[] = {
      {"string length past the packet", body_of(std::move(PacketWriter(0).u32(100).u8('a'))), str},
      {"cut string", body_of(std::move(PacketWriter(0).u32(3).u8('a').u8('b'))), str},
      {"size flag without a size", body_of(std::move(PacketWriter(0).u32(kAttrSize).u32(1))), attrs},
      {"times cut after atime", body_of(std::move(PacketWriter(0).u32(kAttrTimes).u32(5))), attrs},
      {"huge extended count", body_of(std::move(PacketWriter(0).u32(kAttrExtended).u32(0xffffffffu).string("k"))),
       attrs},
      {"huge name count", body_of(std::move(PacketWriter(0).u32(0xffffffffu).string("a").string("b").u32(0))), names},
      {"entry without attributes", body_of(std::move(PacketWriter(0).u32(1).string("a").string("b"))), names},
      {"empty body", Bytes{}, [](PacketReader& r) { r.u32(); }},
  };
  for (const auto& c : cases) {
    PacketReader r(c.body);
    EXPECT_THROW(c.parse(r), ProtocolError) << c.what;
  }
}

TEST(SftpProtocol, FieldsRoundTripWithLargeOffsets) {
  Attributes a;
  // 4294967301 would come back as 5 if the size were cut to 32 bits.
  a.size = (1ull << 32) + 5;
  a.permissions = 0100644;
  // Both times are set because they share one flag and are sent together.
  a.atime = 1;
  a.mtime = 2;
  auto body = body_of(std::move(PacketWriter(kAttrs).u64((4ull << 30) + (1 << 20)).attrs(a).string("x")));
  PacketReader r(body);
  EXPECT_EQ(r.u64(), (4ull << 30) + (1 << 20));
  auto b = r.attrs();
  EXPECT_EQ(b.size, a.size);
  EXPECT_EQ(b.permissions, a.permissions);
  EXPECT_EQ(b.mtime, 2u);
  // The uid was never set, so it has to be absent after reading, not zero.
  EXPECT_FALSE(b.uid.has_value());
  EXPECT_EQ(r.string(), "x");
  // Nothing left over means that each field was read with the width it was written in.
  EXPECT_EQ(r.left(), 0u);
}

TEST(SftpProtocol, FramerSplitsPacketsAndRefusesOversized) {
  PacketFramer f(1024);
  auto a = PacketWriter(kStatus).u32(7).finish();
  auto b = PacketWriter(kHandle).u32(8).string("h").finish();
  Bytes both = std::move(a);
  both.insert(both.end(), b.begin(), b.end());
  // Fed one byte at a time, both packets still come out whole.
  std::vector<Bytes> out;
  for (auto byte : both) {
    f.feed({&byte, 1});
    while (auto p = f.next()) out.push_back(*p);
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][0], kStatus);
  // The type, the id, the length of the string and its one character make ten bytes. The packet's
  // own length is not part of what next() returns.
  EXPECT_EQ(out[1].size(), 1u + 4 + 4 + 1);

  // A whole packet fed with a bad length after it still comes out before the error.
  Bytes huge = PacketWriter(kStatus).u32(9).finish();
  // 0x00000401 is 1025, one more than the framer's limit. The length alone is enough to refuse the
  // packet, as its body is not there yet.
  huge.insert(huge.end(), {0x00, 0x00, 0x04, 0x01, kData});
  f.feed(huge);
  auto first = f.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)[0], kStatus);
  EXPECT_THROW(f.next(), ProtocolError);
  // A new framer is used because the first has already failed. A length of zero leaves no room
  // even for the type byte.
  PacketFramer g(1024);
  Bytes empty = {0, 0, 0, 0};
  g.feed(empty);
  EXPECT_THROW(g.next(), ProtocolError);
}

}  // namespace
}  // namespace spindlecrest::ssh::sftp
