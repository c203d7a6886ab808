// The sync protocol's reader, both ways (requests a device serves, answers it reads, pairing and
// joining among them): a message it reads writes back with "type" first and reads again to the
// same value and the same text; a refusal is a malformed message; and it never reads what the
// bounded JSON reader refuses.
#include <optional>
#include <string>

#include "check.hpp"
#include "core/app_error.hpp"
#include "core/json.hpp"
#include "net/protocol/protocol.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;

namespace {

template <class M>
void check(std::string_view text, bool json_read) {
  std::optional<M> message;
  try {
    message = decode_message<M>(text);
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Net);
    FUZZ_CHECK(e.text().starts_with("malformed message: "));
    FUZZ_CHECK(e.text().size() <= 1024);
    return;
  }
  FUZZ_CHECK(json_read);
  const std::string written = encode_message(*message);
  FUZZ_CHECK(written.starts_with("{\"type\":"));
  const M again = decode_message<M>(written);
  FUZZ_CHECK(again == *message);
  FUZZ_CHECK(encode_message(again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = sc_test::as_text(data, size);
  bool json_read = true;
  try {
    parse_json_within(text, {.max_members = kMaxMessageMembers, .max_elements = kMaxMessageOps});
  } catch (const AppError&) {
    json_read = false;
  }
  check<Request>(text, json_read);
  check<Response>(text, json_read);
  return 0;
}
