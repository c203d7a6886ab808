// SSH signatures (RFC 4253 section 6.6 forms) checked against a public-key blob.
#pragma once

#include <cstdint>
#include <span>

namespace spindlecrest {

// True when `signature` (string algorithm, string data) is a good signature of `data` by the key
// of `key_blob`: ssh-ed25519; ecdsa-sha2-nistp256/384/521; ssh-rsa, rsa-sha2-256 and rsa-sha2-512
// for an RSA key. Anything malformed, unsupported or mismatched is false.
bool verify_ssh_signature(std::span<const std::uint8_t> key_blob, std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> data);

}  // namespace spindlecrest
