// Multicast-DNS packets: one that reads keeps to the entry bound, and what it writes back reads
// again with the same questions.
#include "check.hpp"
#include "p2p/mdns/dns_message.hpp"

using namespace spindlecrest::p2p::mdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = parse_message({data, size});
  if (!message) return 0;
  FUZZ_CHECK(size <= kMaxPacket);
  FUZZ_CHECK(message->questions.size() + message->records.size() <= kMaxEntries);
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
