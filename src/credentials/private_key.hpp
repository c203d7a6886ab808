// Private-key text inspection: OpenSSH keys are read (never decrypted) for their public key and
// fingerprint; PEM keys are recognised by their armour only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace spindlecrest {

struct PrivateKeyInfo {
  std::optional<std::string> public_key;   // OpenSSH one-line form; none for PEM keys
  std::optional<std::string> fingerprint;  // "SHA256:" + unpadded base64; none for PEM keys
  bool encrypted = false;
};

// Validation errors: "Not a recognized private key (...)" or "Invalid OpenSSH private key: {why}".
PrivateKeyInfo inspect_private_key(std::string_view text);

}  // namespace spindlecrest
