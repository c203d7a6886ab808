// The secret of a credential and its JSON form, read and written in wiping buffers only.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/secret.hpp"

namespace spindlecrest {

// {"password", "privateKey", "passphrase"}, in this order; absent values are left out.
struct CredentialSecret {
  std::optional<SecretString> password;
  std::optional<SecretString> private_key;
  std::optional<SecretString> passphrase;

  bool empty() const { return !password && !private_key && !passphrase; }
};

// Compact JSON ("{}" when empty). Text that is not valid UTF-8 fails with Json.
SecretBytes write_credential_secret(const CredentialSecret& secret);

// Reads the JSON object: missing keys (or null) are absent, unknown keys are ignored, and a key
// given twice, a known key that is not a string or malformed JSON fail with Json. Error texts
// never quote the input.
CredentialSecret read_credential_secret(std::string_view json);

// The secret as a JSON object for the front-end, absent values left out.
void to_json(Json& j, const CredentialSecret& secret);

}  // namespace spindlecrest
