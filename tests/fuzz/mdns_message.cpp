// Multicast-DNS packets: one that reads keeps to the entry bound, what it writes back reads
// again with the same questions, and of what its sightings name only the sender's own address
// and unicast addresses on the sender's link are kept.
#include <boost/asio/ip/address.hpp>

#include "check.hpp"
#include "p2p/mdns/dns_message.hpp"
#include "p2p/mdns/records.hpp"

using namespace spindlecrest::p2p::mdns;
namespace ip = boost::asio::ip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = parse_message({data, size});
  if (!message) return 0;
  FUZZ_CHECK(size <= kMaxPacket);
  FUZZ_CHECK(message->questions.size() + message->records.size() <= kMaxEntries);
  if (message->is_response()) {
    static const std::vector<LinkPrefix> link = {
        {1, ip::make_address("10.0.0.1"), ip::make_address("255.255.255.0")},
        {2, ip::make_address("192.168.1.1"), ip::make_address("255.255.255.0")}};
    const auto source = ip::make_address("10.0.0.9");
    KnownNodeIds known;
    for (const auto& s :
         read_sightings(*message, service_name("spindlecrest"), spindlecrest::p2p::UdpAddr(source, 5353), known)) {
      FUZZ_CHECK(s.addresses.size() <= kMaxAddressesPerNode);
      for (const auto& a : on_link(s.addresses, source, 1, link)) {
        if (a.address() == source) continue;
        FUZZ_CHECK(a.address().is_v4() && (a.address().to_v4().to_uint() >> 8) == 0x0a0000);
        FUZZ_CHECK((a.address().to_v4().to_uint() & 0xff) != 0 && (a.address().to_v4().to_uint() & 0xff) != 0xff);
      }
    }
  }
  const auto encoded = encode_message(*message);
  if (encoded.empty()) return 0;
  const auto again = parse_message(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->questions.size() == message->questions.size());
  for (std::size_t i = 0; i < again->questions.size(); ++i) {
    FUZZ_CHECK(same_name(again->questions[i].name, message->questions[i].name));
    FUZZ_CHECK(again->questions[i].type == message->questions[i].type);
  }
  return 0;
}
