// The credential-secret reader: what it reads writes back to text it reads the same; it accepts
// what the strict JSON reader accepts as an object of strings; and it never quotes the input.
#include <optional>
#include <string>

#include "check.hpp"
#include "core/app_error.hpp"
#include "core/json.hpp"
#include "credentials/credential_secret.hpp"

using namespace spindlecrest;

namespace {

constexpr const char* kKnown[] = {"password", "privateKey", "passphrase"};

bool same(const std::optional<SecretString>& a, const std::optional<SecretString>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->view() == b->view();
}

bool same(const CredentialSecret& a, const CredentialSecret& b) {
  return same(a.password, b.password) && same(a.private_key, b.private_key) && same(a.passphrase, b.passphrase);
}

// The secret the strict reader sees in `text`, or none when it refuses it or a known key is not a string.
std::optional<CredentialSecret> through_strict_reader(std::string_view text) {
  Json v;
  try {
    v = parse_json_strict(text);
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  CredentialSecret out;
  for (const char* key : kKnown) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    auto value = SecretString(it->get<std::string>());
    if (std::string_view(key) == "password") out.password = std::move(value);
    if (std::string_view(key) == "privateKey") out.private_key = std::move(value);
    if (std::string_view(key) == "passphrase") out.passphrase = std::move(value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = sc_test::as_text(data, size);
  std::optional<CredentialSecret> secret;
  std::string error;
  try {
    secret = read_credential_secret(text);
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Json);
    error = e.text();
  }
  const auto strict = through_strict_reader(text);
  if (strict) FUZZ_CHECK(secret && same(*secret, *strict));
  if (!secret) {
    // Only the reader's own texts: a key it knows, an offset, nothing else of the input.
    std::string_view rest = error;
    for (const char* prefix : {"malformed credential secret: ", "credential secret: "}) {
      if (rest.starts_with(prefix)) {
        rest.remove_prefix(std::string_view(prefix).size());
        break;
      }
    }
    FUZZ_CHECK(rest.size() < error.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '"') continue;
      if (i > 0 && rest.substr(i - 1, 3) == "'\"'") continue;  // a character of the grammar: expected '"'
      const auto close = rest.find('"', i + 1);
      FUZZ_CHECK(close != std::string_view::npos);
      const auto quoted = rest.substr(i + 1, close - i - 1);
      bool known = false;
      for (const char* key : kKnown) known = known || quoted == key;
      FUZZ_CHECK(known);
      i = close;
    }
    return 0;
  }
  const SecretBytes written = write_credential_secret(*secret);
  const std::string_view written_text(reinterpret_cast<const char*>(written.data()), written.size());
  const auto again = read_credential_secret(written_text);
  FUZZ_CHECK(same(again, *secret));
  const auto strict_again = through_strict_reader(written_text);
  FUZZ_CHECK(strict_again && same(*strict_again, *secret));
  return 0;
}
