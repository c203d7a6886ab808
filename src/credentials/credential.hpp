// Credential records, the editor's input, and the secret built from them and sealed for a workspace.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/secret.hpp"
#include "credentials/credential_secret.hpp"

namespace spindlecrest {

class Vault;

enum class CredType { Password, Key, Agent };

// "PASSWORD", "KEY", "AGENT".
std::string_view cred_type_text(CredType kind);
// The one writer of a record's credential kind: the key "credType" with the kind's text.
void write_cred_type_field(Json& record, CredType kind);
// Exact, case-sensitive; another text is Validation "unknown credential type {}".
CredType parse_cred_type(std::string_view text);

// The record the front-end receives; never carries a secret.
struct Credential {
  std::string id;
  std::string team_id;
  std::string name;
  CredType cred_type = CredType::Password;
  std::optional<std::string> username;
  std::optional<std::string> public_key;
  std::optional<std::string> fingerprint;
  bool has_secret = false;
  bool has_passphrase = false;
  std::int64_t usage_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// The twelve keys in order, absent values as null.
void to_json(Json& j, const Credential& c);

// The editor's input. Optional keys: absent and null mean the same.
struct CredentialInput {
  std::optional<std::string> team_id;
  std::string name;
  CredType cred_type = CredType::Password;
  std::optional<std::string> username;
  std::optional<SecretString> password;
  std::optional<SecretString> private_key;
  std::optional<SecretString> passphrase;
};

// Missing `name` or `credType`, an unknown kind or a mistyped value throws JsonShapeError,
// which the dispatcher reports as the argument error.
void from_json(const Json& j, CredentialInput& input);

struct BuiltSecret {
  std::optional<CredentialSecret> secret;  // none for an agent credential
  std::optional<std::string> public_key;
  std::optional<std::string> fingerprint;

  bool has_passphrase() const { return secret && secret->passphrase.has_value(); }
};

// The secret to store for `kind` from the stored secret (empty for a new credential) and the
// input. Validation "Password is required" / "Private key is required", or the inspection's error.
BuiltSecret build_credential_secret(CredType kind, const CredentialSecret& stored, const CredentialInput& input);

// The sealed bytes for workspace `team_id` and credential `credential_id`; none for no secret.
// The vault's errors pass unchanged.
std::optional<std::vector<std::uint8_t>> seal_credential_secret(const Vault& vault, std::string_view team_id,
                                                                std::string_view credential_id,
                                                                const std::optional<CredentialSecret>& secret);

// Opens sealed bytes of that credential and reads the secret; the plaintext is wiped.
CredentialSecret open_credential_secret(const Vault& vault, std::string_view team_id, std::string_view credential_id,
                                        std::span<const std::uint8_t> sealed);

}  // namespace spindlecrest
