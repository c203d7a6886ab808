// The binary container inside the armour: the input is the decoded body, armoured here, so
// every mutation reaches the container's fields rather than breaking the base64.
#include <string>

#include "key_checks.hpp"

using namespace spindlecrest;

namespace {

std::string armoured(std::string_view body64, std::size_t width, std::string_view eol) {
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----";
  out += eol;
  for (std::size_t pos = 0; pos < body64.size(); pos += width) {
    out += body64.substr(pos, width);
    out += eol;
  }
  out += "-----END OPENSSH PRIVATE KEY-----";
  out += eol;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body64 = to_base64({data, size});
  const auto answer = sc_test::inspect_checked(armoured(body64, 70, "\n"));
  // The line width and line ends of the armour change nothing.
  FUZZ_CHECK(sc_test::inspect_checked(armoured(body64, 64, "\r\n")) == answer);
  if (body64.size() <= 4096) FUZZ_CHECK(sc_test::inspect_checked(armoured(body64, 4096, "\n")) == answer);
  // A body that reads as a key says it is an OpenSSH key; only an error may come of one that does not.
  if (answer.info) FUZZ_CHECK(answer.info->public_key.has_value());
  return 0;
}
