// minisign keys and signatures, prehashed form ("ED") only: Ed25519 over the BLAKE2b-512 of the
// file, then a global signature over the signature and the trusted comment.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace spindlecrest::updates {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

using FileHash = std::array<std::uint8_t, 64>;

// Each parser and the check throw AppError Crypto with a short phrase saying what is wrong.
// The text of a public-key file: an optional "untrusted comment:" line, then the key line.
MinisignKey parse_minisign_key(std::string_view pub_file);
// The base64 of a whole public-key file (152 characters for a standard file).
MinisignKey parse_minisign_key_base64(std::string_view base64);
// The text of a .minisig file.
MinisignSignature parse_minisign_signature(std::string_view minisig_file);
MinisignSignature parse_minisign_signature_base64(std::string_view base64);

// Checks the key id, the signature over `file_hash`, then the global signature.
void verify_minisign(const MinisignKey& key, const MinisignSignature& sig, const FileHash& file_hash);

// BLAKE2b-512 fed piece by piece while a file streams in.
class FileHasher {
 public:
  FileHasher();
  void update(std::span<const std::uint8_t> piece);
  FileHash finish();

 private:
  crypto_generichash_state state_{};
};

}  // namespace spindlecrest::updates
