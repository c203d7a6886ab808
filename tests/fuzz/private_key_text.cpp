// Any text handed to the private-key reader, armour and all.
#include "key_checks.hpp"

using namespace spindlecrest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto first = fuzz::inspect_checked(text);
  FUZZ_CHECK(fuzz::inspect_checked(text) == first);
  return 0;
}
