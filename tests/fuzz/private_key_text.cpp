// Any text handed to the private-key reader, armour and all.
#include "key_checks.hpp"

using namespace spindlecrest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = sc_test::as_text(data, size);
  const auto first = sc_test::inspect_checked(text);
  FUZZ_CHECK(sc_test::inspect_checked(text) == first);
  return 0;
}
