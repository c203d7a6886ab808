// The two JSON readers: what the strict one accepts, the lenient one reads the same, and its dump
// reads back to the same value, and text after the value is refused; the strict one refuses beyond
// the lenient one only a repeated key.
#include <optional>
#include <string>

#include "check.hpp"
#include "core/app_error.hpp"
#include "core/json.hpp"

using namespace spindlecrest;

namespace {

struct Read {
  std::optional<Json> value;
  std::string error;
};

Read read(Json (*reader)(std::string_view), std::string_view text) {
  Read r;
  try {
    r.value = reader(text);
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Json);
    FUZZ_CHECK(!e.text().empty());
    r.error = e.text();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = sc_test::as_text(data, size);
  const Read strict = read(parse_json_strict, text);
  const Read lenient = read(parse_json, text);
  if (strict.value) {
    FUZZ_CHECK(lenient.value && *lenient.value == *strict.value);
    const std::string dumped = strict.value->dump();
    const Read again = read(parse_json_strict, dumped);
    FUZZ_CHECK(again.value && *again.value == *strict.value);
    FUZZ_CHECK(again.value->dump() == dumped);
    // Whatever follows the value is part of the input: text after it is refused.
    FUZZ_CHECK(!read(parse_json, std::string(text) + " x").value);
  } else if (lenient.value) {
    FUZZ_CHECK(strict.error.starts_with("duplicate key \""));
  } else {
    FUZZ_CHECK(strict.error == lenient.error || strict.error.starts_with("duplicate key \""));
  }
  return 0;
}
