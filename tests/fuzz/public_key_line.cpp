// The public-key line reader (a pasted authority key, a known host's key): what it reads is
// refused with a Validation "Not a valid SSH public key: ..." or read as a key whose line reads
// back as the same key, with or without a comment, and whose blob gives the same key again.
#include <string>

#include "check.hpp"
#include "core/app_error.hpp"
#include "ssh/key_text.hpp"

using namespace spindlecrest;

namespace {

bool same(const PublicKeyText& a, const PublicKeyText& b) {
  return a.key_type == b.key_type && a.line == b.line && a.fingerprint == b.fingerprint && a.blob == b.blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = sc_test::as_text(data, size);
  PublicKeyText key;
  try {
    key = parse_public_key_text(text);
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Validation);
    FUZZ_CHECK(e.text().starts_with("Not a valid SSH public key: "));
    return 0;
  }
  FUZZ_CHECK(!key.key_type.empty() && key.line.starts_with(key.key_type + " "));
  FUZZ_CHECK(key.fingerprint.starts_with("SHA256:"));
  FUZZ_CHECK(same(parse_public_key_text(key.line), key));
  FUZZ_CHECK(same(parse_public_key_text(key.line + " a comment"), key));
  FUZZ_CHECK(same(public_key_from_blob(key.blob), key));
  return 0;
}
