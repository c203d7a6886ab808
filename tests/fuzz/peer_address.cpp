// Pasted share addresses: one that reads has a node id and at most the bounded number of
// addresses without duplicates, ports in plain decimal; one that does not read fails as Validation.
#include "check.hpp"
#include "core/app_error.hpp"
#include "net/address/address.hpp"

using namespace spindlecrest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  net::PeerAddress address;
  try {
    address = net::parse_peer_address(sc_test::as_text(data, size));
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Validation);
    return 0;
  }
  FUZZ_CHECK(address.addresses.size() <= net::kMaxPeerAddresses);
  // A socket address is stored with its port in plain decimal, leading zeros dropped.
  for (const auto& a : address.addresses) {
    if (a.rfind("http", 0) == 0) continue;
    const auto port = a.substr(a.rfind(':') + 1);
    FUZZ_CHECK(!port.empty() && (port == "0" || port.front() != '0'));
  }
  for (std::size_t i = 0; i < address.addresses.size(); ++i)
    for (std::size_t j = i + 1; j < address.addresses.size(); ++j)
      FUZZ_CHECK(address.addresses[i] != address.addresses[j]);
  return 0;
}
