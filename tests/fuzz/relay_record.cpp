// Address records: one that reads has its bounds and a signature that holds, and its JSON form
// reads back to the same record; one that does not read says why.
#include <string>

#include "check.hpp"
#include "p2p/relay/wire.hpp"

using namespace spindlecrest::p2p::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string why;
  const auto record = read_record(sc_test::as_text(data, size), why);
  if (!record) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  FUZZ_CHECK(size <= kMaxRecordBody);
  FUZZ_CHECK(record->addrs.size() <= kMaxRecordAddrs);
  const std::string json = record_json(*record);
  std::string again_why;
  const auto again = read_record(json, again_why);
  FUZZ_CHECK(again && record_json(*again) == json);
  return 0;
}
