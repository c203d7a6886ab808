// OpenSSH public-key text ("algorithm base64 [comment]"): key type, line and fingerprint.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spindlecrest {

struct PublicKeyText {
  std::string key_type;     // the algorithm name, such as "ssh-ed25519"
  std::string line;         // "algorithm base64", without a comment
  std::string fingerprint;  // "SHA256:" + unpadded base64 of the blob's SHA-256
  std::vector<std::uint8_t> blob;
  bool is_certificate() const;
};

// Validation "Not a valid SSH public key: {why}" (unknown key type, malformed base64, the key
// data does not match its type, ...). The comment is dropped.
PublicKeyText parse_public_key_text(std::string_view text);

// The same for a key blob as the wire carries it (its first string names the algorithm).
PublicKeyText public_key_from_blob(std::span<const std::uint8_t> blob);

}  // namespace spindlecrest
