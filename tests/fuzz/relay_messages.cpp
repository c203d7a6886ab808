// Relay messages of both sides: one that reads is at most the message bound and encodes back to
// the same bytes; no message reads as both a client's and a server's.
#include <vector>

#include "check.hpp"
#include "p2p/relay/wire.hpp"

using namespace spindlecrest::p2p::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto client = read_client_message(in);
  const auto server = read_server_message(in);
  if (client) {
    FUZZ_CHECK(size <= kMaxMessage);
    FUZZ_CHECK(encode(*client) == bytes);
  }
  if (server) {
    FUZZ_CHECK(size <= kMaxMessage);
    FUZZ_CHECK(encode(*server) == bytes);
  }
  FUZZ_CHECK(!(client && server));
  return 0;
}
