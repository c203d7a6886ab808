// Multicast-DNS messages: what a node announces reads back, compressed packets read, and
// packets breaking a bound are dropped whole.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "p2p/mdns/dns_message.hpp"
#include "p2p/mdns/records.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using namespace spindlecrest::p2p::mdns;

namespace {

// Checks the mDNS codec with packets it encoded itself, packets built by hand, a recorded one and
// random mutations. Bytes go through parse_message(), which yields a whole message or nothing, and
// then read_sightings() joins the records into one sighting per instance, using a KnownNodeIds
// store passed from call to call. In the hand-built packets the header takes 12 bytes, so the
// first name sits at offset 12, and compression pointers count from the start of the packet.
UdpAddr at(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

const Name kService = service_name("spindlecrest");

// Takes ints so that hex values, characters and computed lengths can be mixed without narrowing
// errors; each is cut to its low 8 bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Writes a name without compression: {"host", "local"} becomes 4 host 5 local 0, 12 bytes. A label
// may have at most 63 bytes, since the top two bits of a length byte mark other forms.
void put_name(std::vector<std::uint8_t>& out, std::initializer_list<std::string> labels) {
  for (const auto& l : labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
}

TEST(MdnsCodec, AnnouncementReadsBackAsOneSighting) {
  auto id = SecretKey::generate().public_key();
  // The IPv6 address comes first and has a port of its own, so the SRV check below can tell "first
  // IPv4 port" from "first port".
  std::vector<UdpAddr> addrs = {at("fd00::5", 4000), at("10.0.0.5", 4001), at("10.0.0.6", 4001)};
  auto packet = encode_message(announcement(kService, id, addrs, 120));
  ASSERT_FALSE(packet.empty());
  auto parsed = parse_message(packet);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->is_response());
  std::vector<std::uint16_t> types;
  for (const auto& r : parsed->records) types.push_back(r.type);
  // The checks by index that follow rely on this order.
  EXPECT_EQ(types, (std::vector<std::uint16_t>{kPtr, kSrv, kTxt, kAaaa, kA, kA}));
  EXPECT_FALSE(parsed->records[0].cache_flush) << "the PTR is shared";
  EXPECT_TRUE(parsed->records[1].cache_flush);
  EXPECT_EQ(std::get<Srv>(parsed->records[1].data).port, 4001) << "the first IPv4 port";
  EXPECT_EQ(parsed->records[0].name.front(), "_spindlecrest");
  // 52 characters are what 256 bits need at five bits each (51.2 rounded up); the 64 hex digits
  // would not fit a label of 63.
  EXPECT_EQ(instance_label(id).size(), 52u);

  KnownNodeIds known;
  auto seen = read_sightings(*parsed, kService, at("10.0.0.9", 5353), known);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].id);
  EXPECT_EQ(*seen[0].id, id);
  EXPECT_EQ(seen[0].ttl, 120u);
  EXPECT_EQ(seen[0].addresses, (std::vector<UdpAddr>{at("fd00::5", 4000), at("10.0.0.5", 4001), at("10.0.0.6", 4001),
                                                     at("fd00::5", 4001), at("10.0.0.9", 4001)}));

  auto goodbye = parse_message(encode_message(announcement(kService, id, addrs, 0)));
  ASSERT_TRUE(goodbye);
  // A TTL of 0 withdraws the node, yet it must still come out as a sighting, or the reader could
  // not learn of the departure.
  EXPECT_EQ(read_sightings(*goodbye, kService, std::nullopt, known).at(0).ttl, 0u);

  auto query = parse_message(encode_message(browse_query(kService)));
  ASSERT_TRUE(query && !query->is_response());
  EXPECT_TRUE(asks_for(*query, kService, id));
  EXPECT_FALSE(asks_for(*query, service_name("other"), id));
}

TEST(MdnsCodec, ReadsCompressedNamesAndChecksTheIdentity) {
  auto id = SecretKey::generate().public_key();
  auto other = SecretKey::generate().public_key();
  // A response the way daemons write it: every name after the first compressed.
  auto packet = [&](const std::string& label, const std::string& txt_id) {
    // Flags 0x84 mark an authoritative response; it has no questions and four answers: PTR, SRV,
    // TXT and A.
    auto p = bytes({0, 0, 0x84, 0, 0, 0, 0, 4, 0, 0, 0, 0});
    const int service_at = static_cast<int>(p.size());
    put_name(p, {"_spindlecrest", "_udp", "local"});
    // Type 12 (PTR), class 1, TTL 120. The class has no cache-flush bit, unlike the 0x80 in the
    // records below, because several nodes share this name.
    auto tail = bytes({0, 12, 0, 1, 0, 0, 0, 120});
    p.insert(p.end(), tail.begin(), tail.end());
    std::vector<std::uint8_t> ptr;
    ptr.push_back(static_cast<std::uint8_t>(label.size()));
    ptr.insert(ptr.end(), label.begin(), label.end());
    // A pointer is two bytes with the top two bits set. One byte is enough for the offset, as
    // every target here lies below 256.
    ptr.push_back(0xC0);
    ptr.push_back(static_cast<std::uint8_t>(service_at));
    p.push_back(0);
    p.push_back(static_cast<std::uint8_t>(ptr.size()));
    // The instance name begins the PTR's rdata. The service name takes 26 bytes, the fixed fields
    // 8 and the length 2, so this is 12 + 36 = 48.
    const int instance_at = static_cast<int>(p.size());
    p.insert(p.end(), ptr.begin(), ptr.end());
    // SRV: instance -> "host.local" port 7000.
    for (int b : {0xC0, instance_at, 0, 33, 0x80, 1, 0, 0, 0, 120}) p.push_back(static_cast<std::uint8_t>(b));
    // Priority 0, weight 0, port 0x1B58 = 7000.
    std::vector<std::uint8_t> srv = bytes({0, 0, 0, 0, 0x1B, 0x58});
    // Must be computed before put_name() grows srv: the host name starts after the 2 length bytes
    // and the 6 fixed bytes.
    const int host_at = static_cast<int>(p.size()) + 2 + static_cast<int>(srv.size());
    put_name(srv, {"host", "local"});
    p.push_back(0);
    p.push_back(static_cast<std::uint8_t>(srv.size()));
    p.insert(p.end(), srv.begin(), srv.end());
    // TXT with the id.
    for (int b : {0xC0, instance_at, 0, 16, 0x80, 1, 0, 0, 0, 120}) p.push_back(static_cast<std::uint8_t>(b));
    std::string entry = "id=" + txt_id;
    p.push_back(0);
    // Both strings with their length bytes: 4 for "v=1" and entry.size() + 1 for the id, so 72 for
    // a 64-digit id.
    p.push_back(static_cast<std::uint8_t>(entry.size() + 1 + 4));
    p.push_back(3);
    p.insert(p.end(), {'v', '=', '1'});
    p.push_back(static_cast<std::uint8_t>(entry.size()));
    p.insert(p.end(), entry.begin(), entry.end());
    // A for the host.
    for (int b : {0xC0, host_at, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 168, 7, 9})
      p.push_back(static_cast<std::uint8_t>(b));
    return p;
  };

  struct Case {
    std::string label, txt_id;
    std::optional<NodeId> expected;  // none: the instance is left out
  };
  std::string upper = id.hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In turn: the label and the TXT id agree; a free-form label leaves the TXT id to decide, in
  // upper case too; a label that encodes another id contradicts the TXT; an id that does not parse
  // gives no sighting.
  const std::vector<Case> cases = {
      {instance_label(id), id.hex(), id},
      {"Office printer", upper, id},
      {instance_label(other), id.hex(), std::nullopt},
      {"Office printer", "12345", std::nullopt},
  };
  // The second pass reads ids the first one checked; the small store also forgets in between.
  KnownNodeIds known(2);
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      auto parsed = parse_message(packet(c.label, c.txt_id));
      ASSERT_TRUE(parsed) << c.label;
      auto seen = read_sightings(*parsed, kService, std::nullopt, known);
      if (!c.expected) {
        EXPECT_TRUE(seen.empty()) << c.label << " pass " << pass;
        continue;
      }
      ASSERT_EQ(seen.size(), 1u) << c.label << " pass " << pass;
      EXPECT_EQ(seen[0].id, c.expected);
      // The A record's address with the SRV port; no sender address was passed, so nothing is
      // added.
      EXPECT_EQ(seen[0].addresses, (std::vector<UdpAddr>{at("192.168.7.9", 7000)}));
    }
  }
}

// A record whose name reaches "x" through `jumps` pointers, the ones in between held in the
// rdata of the record before it.
std::vector<std::uint8_t> pointer_chain(int jumps) {
  // One question, whose name "x" sits at offset 12, and two records. The first has type 99, so its
  // rdata can carry pointers without being read as a known type.
  auto p = bytes({0, 0, 0x84, 0, 0, 1, 0, 2, 0, 0, 0, 0, 1, 'x', 0, 0, 12, 0, 1});
  // 12 header bytes, 7 of question and 11 of record fields before the rdata.
  const int rdata_at = 30;
  for (int b : {0, 0, 99, 0, 1, 0, 0, 0, 9, 0, 2 * (jumps - 1)}) p.push_back(static_cast<std::uint8_t>(b));
  for (int j = 0; j < jumps - 1; ++j) {
    p.push_back(0xC0);
    // The first pointer leads to "x" and each later one to the pointer just before it, so all of
    // them point backwards and only their number can break a bound.
    p.push_back(static_cast<std::uint8_t>(j == 0 ? 12 : rdata_at + 2 * (j - 1)));
  }
  // The second record's name adds the final jump. For 16 jumps the rdata holds 15 pointers and
  // this is 30 + 28 = 58, the last of them; for 1 jump the rdata is empty and this goes straight
  // to "x".
  int last = jumps == 1 ? 12 : rdata_at + 2 * (jumps - 2);
  for (int b : {0xC0, last, 0, 99, 0, 1, 0, 0, 0, 9, 0, 0}) p.push_back(static_cast<std::uint8_t>(b));
  return p;
}

TEST(MdnsCodec, ReadsADaemonsAnnouncement) {
  // Captured once from avahi-daemon 0.8: avahi-publish -s "Office node" _spindlecrest._udp 4242 id=... a=...
  std::ifstream in(std::string(std::getenv("SC_SOURCE_DIR")) + "/tests/p2p/fixtures/avahi_announcement.bin",
                   std::ios::binary);
  std::vector<std::uint8_t> packet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Also stops the test here when the file could not be opened, since the packet is then empty.
  ASSERT_EQ(packet.size(), 258u);
  auto parsed = parse_message(packet);
  ASSERT_TRUE(parsed);
  KnownNodeIds known;
  auto seen = read_sightings(*parsed, kService, at("10.29.0.2", 5353), known);
  ASSERT_EQ(seen.size(), 1u);
  // The published "Office node" comes back in lower case; DNS names compare without regard to
  // case.
  EXPECT_EQ(seen[0].instance, "office node._spindlecrest._udp.local.");
  ASSERT_TRUE(seen[0].id);
  EXPECT_EQ(seen[0].id->hex(), "8820f791b30f70b7f0f21e93bf8d4e29f331016958e16c2994c77a86e44dedb8");
  EXPECT_EQ(seen[0].ttl, 4500u);
  EXPECT_EQ(seen[0].addresses, (std::vector<UdpAddr>{at("10.29.0.2", 4242)})) << "link-local AAAA left out";
}

TEST(MdnsCodec, PacketsBreakingABoundAreDropped) {
  auto header = [](int qd, int an) { return bytes({0, 0, 0x84, 0, 0, qd, 0, an, 0, 0, 0, 0}); };
  auto with = [&](std::vector<std::uint8_t> head, std::initializer_list<int> rest) {
    for (int b : rest) head.push_back(static_cast<std::uint8_t>(b));
    return head;
  };
  std::vector<std::uint8_t> long_name = header(1, 0);
  for (int i = 0; i < 4; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 12, 0, 1});  // 4 x 64 + 1 = 257 bytes
  std::vector<std::uint8_t> longest = header(1, 0);
  for (int i = 0; i < 3; ++i) {
    longest.push_back(63);
    longest.insert(longest.end(), 63, 'a');
  }
  // Three labels of 64 bytes, one of 62 and the closing zero make 255, the longest name DNS
  // allows.
  longest.push_back(61);
  longest.insert(longest.end(), 61, 'a');
  longest.insert(longest.end(), {0, 0, 12, 0, 1});  // 255 bytes

  struct Case {
    std::string what;
    std::vector<std::uint8_t> packet;
    // Whether the message as a whole is accepted; a bad entry is not skipped to save the rest,
    // while an unknown type is no breach.
    bool reads;
  };
  // Several packets are well formed but for one thing. The forward pointer at offset 12 leads to
  // 20, where a valid name "a" waits, so only its direction is wrong. 0x41 has the top bits 01,
  // neither a label (00) nor a pointer (11). The PTR name is wholly inside the packet, but its 3
  // bytes exceed the declared rdata length of 1. The 9,001 zero bytes declare no questions or
  // records, so no entry can be at fault.
  const std::vector<Case> cases = {
      {"empty question list", header(0, 0), true},
      {"short header", bytes({0, 0, 0x84}), false},
      {"pointer to itself", with(header(1, 0), {0xC0, 12, 0, 12, 0, 1}), false},
      {"forward pointer", with(header(1, 0), {0xC0, 20, 0, 12, 0, 1, 0, 0, 1, 'a', 0}), false},
      {"reserved label type", with(header(1, 0), {0x41, 'a', 0, 0, 12, 0, 1}), false},
      {"256-byte name", long_name, false},
      {"255-byte name", longest, true},
      {"16 pointer jumps", pointer_chain(16), true},
      {"17 pointer jumps", pointer_chain(17), false},
      {"label past the end", with(header(1, 0), {5, 'a', 'b'}), false},
      {"truncated rdata", with(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 1, 2}), false},
      {"A with 5 bytes", with(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 5, 1, 2, 3, 4, 5}), false},
      {"PTR name past its rdata", with(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 9, 0, 1, 1, 'a', 0}), false},
      {"counts past the end", header(3, 5), false},
      {"65 entries", header(1, 64), false},
      {"unknown type skipped", with(header(0, 1), {0, 0, 99, 0, 1, 0, 0, 0, 9, 0, 2, 7, 7}), true},
      {"over 9,000 bytes", std::vector<std::uint8_t>(9001, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_message(c.packet).has_value(), c.reads) << c.what;
}

TEST(MdnsCodec, MutatedPacketsNeverCrash) {
  auto id = SecretKey::generate().public_key();
  auto base = encode_message(announcement(kService, id, {at("10.1.2.3", 4242), at("fd00::1", 4242)}, 120));
  // The generator gives the same numbers on each run, but id is new each time, so the mutated
  // packets still differ between runs.
  std::mt19937 rng(29);
  std::size_t read = 0;
  KnownNodeIds known;
  for (int i = 0; i < 100'000; ++i) {
    auto p = base;
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // Overwrites a byte, cuts the packet short, inserts a byte from 0xC0 to 0xFF that can pass
      // for the start of a compression pointer and shifts all later offsets, or flips a single
      // bit.
      switch (rng() % 4) {
        case 0: p[rng() % p.size()] = static_cast<std::uint8_t>(rng()); break;
        case 1: p.resize(rng() % (p.size() + 1)); break;
        case 2:
          p.insert(p.begin() + static_cast<long>(rng() % (p.size() + 1)),
                   static_cast<std::uint8_t>(0xC0 | (rng() & 0x3F)));
          break;
        default: p[rng() % p.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      }
      // The cut can leave nothing, and the next edit would then take a remainder by zero.
      if (p.empty()) p.push_back(0);
    }
    if (auto m = parse_message(p)) {
      ++read;
      for (const auto& s : read_sightings(*m, kService, at("10.9.9.9", 5353), known)) {
        // The bound has to hold with the sender's address counted too, since one is passed in
        // here.
        EXPECT_LE(s.addresses.size(), kMaxAddressesPerNode);
      }
    }
  }
  // Were every mutation rejected, read_sightings() would never have run and the loop would prove
  // little.
  EXPECT_GT(read, 0u);
}

}  // namespace
