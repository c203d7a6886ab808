/*
 * Turns the editor's JSON into a CredentialInput, works out which secret to store for it, and
 * moves that secret in and out of its sealed form. from_json fills the input that
 * build_credential_secret merges with the stored secret; seal_credential_secret serialises and
 * seals the result, and open_credential_secret reverses that. Records for the front end leave
 * through to_json, which tells whether a secret exists but not what it is. The functions keep no
 * state between calls.
 */
#include "credentials/credential.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "credentials/private_key.hpp"
#include "vault/vault.hpp"

namespace spindlecrest {

namespace {

const Json* field(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

[[noreturn]] void wrong_type(const char* key) {
  throw JsonShapeError(fmt::format("invalid type for `{}`, expected a string", key));
}

// Null counts as missing, but an empty string passes and is returned as it is.
std::string required_string(const Json& j, const char* key) {
  const Json* v = field(j, key);
  if (v == nullptr || v->is_null()) throw JsonShapeError(fmt::format("missing field `{}`", key));
  if (!v->is_string()) wrong_type(key);
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const Json& j, const char* key) {
  const Json* v = field(j, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(key);
  return v->get<std::string>();
}

// An empty string comes back as a present but empty secret, not as nullopt:
// build_credential_secret needs the difference to tell a cleared passphrase from an untouched one.
std::optional<SecretString> optional_secret(const Json& j, const char* key) {
  const Json* v = field(j, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(key);
  return SecretString(v->get<std::string>());
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The key text as stored: trimmed, then exactly one line feed. Built in one allocation.
SecretString stored_key_text(std::string_view trimmed_key) {
  std::string out;
  // Room for the line feed and more, so that no append regrows the buffer; regrowing would free
  // the old block with key text still in it.
  out.reserve(trimmed_key.size() + 16);
  out.append(trimmed_key);
  out.push_back('\n');
  return SecretString(std::move(out));
}

}  // namespace

std::string_view cred_type_text(CredType kind) {
  switch (kind) {
    case CredType::Password: return "PASSWORD";
    case CredType::Key: return "KEY";
    case CredType::Agent: return "AGENT";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "PASSWORD";
}

void write_cred_type_field(Json& record, CredType kind) { record["credType"] = cred_type_text(kind); }

CredType parse_cred_type(std::string_view text) {
  if (text == "PASSWORD") return CredType::Password;
  if (text == "KEY") return CredType::Key;
  if (text == "AGENT") return CredType::Agent;
  throw AppError::validation(fmt::format("unknown credential type {}", text));
}

void to_json(Json& j, const Credential& c) {
  j = Json::object();
  j["id"] = c.id;
  j["teamId"] = c.team_id;
  j["name"] = c.name;
  write_cred_type_field(j, c.cred_type);
  j["username"] = or_null(c.username);
  j["publicKey"] = or_null(c.public_key);
  j["fingerprint"] = or_null(c.fingerprint);
  j["hasSecret"] = c.has_secret;
  j["hasPassphrase"] = c.has_passphrase;
  j["usageCount"] = c.usage_count;
  j["createdAt"] = c.created_at;
  j["updatedAt"] = c.updated_at;
}

void from_json(const Json& j, CredentialInput& in) {
  if (!j.is_object()) throw JsonShapeError("invalid type, expected a credential input object");
  in = CredentialInput{};
  in.team_id = optional_string(j, "teamId");
  in.name = required_string(j, "name");
  const std::string kind = required_string(j, "credType");
  // Compared here instead of calling parse_cred_type, which throws a validation AppError where a
  // bad argument has to surface as JsonShapeError.
  if (kind == "PASSWORD") {
    in.cred_type = CredType::Password;
  } else if (kind == "KEY") {
    in.cred_type = CredType::Key;
  } else if (kind == "AGENT") {
    in.cred_type = CredType::Agent;
  } else {
    throw JsonShapeError(fmt::format("unknown variant `{}`, expected one of `PASSWORD`, `KEY`, `AGENT`", kind));
  }
  in.username = optional_string(j, "username");
  in.password = optional_secret(j, "password");
  in.private_key = optional_secret(j, "privateKey");
  in.passphrase = optional_secret(j, "passphrase");
}

BuiltSecret build_credential_secret(CredType kind, const CredentialSecret& stored, const CredentialInput& input) {
  BuiltSecret out;
  switch (kind) {
    case CredType::Password: {
      // Starts empty, so a credential changed from a key to a password does not keep its old
      // private key and passphrase.
      CredentialSecret s;
      // The password is not trimmed: one made of blanks counts as given, and only an empty one
      // falls back to the stored password.
      if (input.password && !input.password->empty()) {
        s.password = *input.password;
      } else if (stored.password) {
        s.password = *stored.password;
      } else {
        throw AppError::validation("Password is required");
      }
      out.secret = std::move(s);
      break;
    }
    case CredType::Key: {
      // A key of nothing but white space counts as not given and falls back to the stored one.
      std::string_view given = input.private_key ? trim_unicode_space(input.private_key->view()) : "";
      const SecretString* key = nullptr;
      std::optional<SecretString> fresh;
      if (!given.empty()) {
        fresh = stored_key_text(given);
        key = &*fresh;
      } else if (stored.private_key) {
        key = &*stored.private_key;
      } else {
        throw AppError::validation("Private key is required");
      }
      // Has to run before the move below, because `key` may point into `fresh`. If it throws, no
      // partly built secret is returned.
      auto info = inspect_private_key(key->view());
      CredentialSecret s;
      // A stored key is normalised again too: one ending in two line feeds is written back with
      // one.
      s.private_key = fresh ? std::move(*fresh) : stored_key_text(trim_unicode_space(key->view()));
      // Three cases: an absent passphrase keeps the stored one, an empty one removes it, other
      // text replaces it.
      if (input.passphrase) {
        if (!input.passphrase->empty()) s.passphrase = *input.passphrase;
      } else if (stored.passphrase) {
        s.passphrase = *stored.passphrase;
      }
      out.secret = std::move(s);
      out.public_key = std::move(info.public_key);
      out.fingerprint = std::move(info.fingerprint);
      break;
    }
    // Nothing is taken from `stored`, so `secret` stays empty and seal_credential_secret returns
    // nullopt for it.
    case CredType::Agent: break;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> seal_credential_secret(const Vault& vault, std::string_view team_id,
                                                                std::string_view credential_id,
                                                                const std::optional<CredentialSecret>& secret) {
  // No secret is not the same as a secret without members, which would be sealed as the text {}.
  if (!secret) return std::nullopt;
  SecretBytes plaintext = write_credential_secret(*secret);
  return vault.seal_secret(team_id, credential_id, plaintext.span());
}

CredentialSecret open_credential_secret(const Vault& vault, std::string_view team_id, std::string_view credential_id,
                                        std::span<const std::uint8_t> sealed) {
  // The parser reads straight from this buffer, so it must live until the result, which holds its
  // own strings, is complete.
  SecretBytes plaintext = vault.open_secret(team_id, credential_id, sealed);
  return read_credential_secret(plaintext.view());
}

}  // namespace spindlecrest
