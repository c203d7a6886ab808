// The stored forwards reader: what it reads writes back to text it reads the same, and the
// cleaning of a forward changes nothing the second time; text after the array is refused.
#include <optional>
#include <vector>

#include "check.hpp"
#include "core/app_error.hpp"
#include "forwards/forwards.hpp"

using namespace spindlecrest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = sc_test::as_text(data, size);
  std::vector<PortForward> forwards;
  try {
    forwards = deserialize_port_forwards(text);
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Json);
    return 0;
  }
  bool extended = true;
  try {
    deserialize_port_forwards(std::string(text) + " x");
  } catch (const AppError&) {
    extended = false;
  }
  // Text after the array is refused, whatever came before it.
  FUZZ_CHECK(!extended);
  const std::string written = serialize_port_forwards(forwards);
  const auto again = deserialize_port_forwards(written);
  FUZZ_CHECK(again.size() == forwards.size());
  for (std::size_t i = 0; i < forwards.size(); ++i) {
    const PortForward& f = forwards[i];
    // A dynamic forward is written without its destination.
    PortForward expected = f;
    if (f.kind == ForwardKind::Dynamic) {
      expected.dest_host.clear();
      expected.dest_port = 0;
    }
    FUZZ_CHECK(again[i] == expected);
    FUZZ_CHECK(deserialize_port_forward(serialize_port_forward(f)) == expected);
    std::optional<PortForward> cleaned;
    try {
      cleaned = validate_forward(f);
    } catch (const AppError& e) {
      FUZZ_CHECK(e.kind() == ErrorKind::Validation);
      continue;
    }
    FUZZ_CHECK(validate_forward(*cleaned) == *cleaned);
    FUZZ_CHECK(validate_forward(expected) == *cleaned);
  }
  return 0;
}
