/*
 * Parses minisign public keys and signatures and checks them against a BLAKE2b hash of the
 * downloaded file. The caller parses both, feeds the file piece by piece to a FileHasher and
 * passes the finished hash to verify_minisign(). The base64 variants undo an outer encoding around
 * the whole text file and then use the plain parsers. Malformed input and failed checks alike
 * throw AppError::crypto.
 */
#include "updates/minisign.hpp"

#include <algorithm>
#include <vector>

#include "core/app_error.hpp"
#include "crypto/crypto.hpp"

namespace spindlecrest::updates {

namespace {

constexpr std::size_t kMaxText = 64 * 1024;

std::vector<std::uint8_t> decode(std::string_view text, std::string_view what) {
  // Empty text is refused here, so a blank line where data belongs counts as malformed.
  auto out = text.empty() ? std::nullopt : from_base64(text);
  if (!out) throw AppError::crypto(std::string("malformed ") + std::string(what));
  return std::move(*out);
}

// Splits on "\n", dropping one trailing "\r" per line and a final empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b", while an
  // empty line in the middle is kept.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

MinisignKey parse_minisign_key(std::string_view pub_file) {
  if (pub_file.size() > kMaxText) throw AppError::crypto("malformed public key");
  auto lines = lines_of(pub_file);
  std::size_t i = 0;
  // The comment line is optional, so a bare base64 key is accepted too. Lines after the key are
  // not looked at.
  if (i < lines.size() && starts_with(lines[i], "untrusted comment:")) ++i;
  if (i >= lines.size()) throw AppError::crypto("malformed public key");
  auto raw = decode(lines[i], "public key");
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which fixes the
  // offsets 2 and 10 below.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') throw AppError::crypto("malformed public key");
  MinisignKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.public_key.begin());
  return key;
}

MinisignKey parse_minisign_key_base64(std::string_view base64) {
  auto raw = decode(base64, "public key");
  return parse_minisign_key(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

MinisignSignature parse_minisign_signature(std::string_view file) {
  if (file.size() > kMaxText) throw AppError::crypto("malformed signature");
  auto lines = lines_of(file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], kTrusted)) {
    throw AppError::crypto("malformed signature");
  }
  // Beyond the four required lines only empty ones are allowed.
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) throw AppError::crypto("malformed signature");
  auto sig = decode(lines[1], "signature");
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (sig.size() != 74) throw AppError::crypto("malformed signature");
  // "Ed" signs the file itself and "ED" its hash. Only the hash is available to verify_minisign(),
  // so just the second form can be checked.
  if (sig[0] == 'E' && sig[1] == 'd') throw AppError::crypto("legacy signatures are not accepted");
  if (sig[0] != 'E' || sig[1] != 'D') throw AppError::crypto("unknown signature algorithm");
  auto global = decode(lines[3], "signature");
  if (global.size() != 64) throw AppError::crypto("malformed signature");
  MinisignSignature out;
  std::copy_n(sig.begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig.begin() + 10, 64, out.signature.begin());
  // Kept byte for byte after the prefix, because the global signature covers this text.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global.begin(), 64, out.global_signature.begin());
  return out;
}

MinisignSignature parse_minisign_signature_base64(std::string_view base64) {
  auto raw = decode(base64, "signature");
  return parse_minisign_signature(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

void verify_minisign(const MinisignKey& key, const MinisignSignature& sig, const FileHash& file_hash) {
  // The id only picks out a wrong key early with a clearer message; the proof is in the two
  // signature checks.
  if (sig.key_id != key.key_id) throw AppError::crypto("the signature was made with another key");
  if (!verify_ed25519(key.public_key, file_hash, sig.signature)) {
    throw AppError::crypto("the signature does not match the file");
  }
  // The global signature covers the 64 signature bytes followed by the comment, so a comment of 20
  // bytes makes a message of 84. This ties the comment to this very signature.
  std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!verify_ed25519(key.public_key, signed_comment, sig.global_signature)) {
    throw AppError::crypto("the trusted comment's signature does not verify");
  }
}

// Unkeyed and at the full 64 bytes, which is the hash minisign signs in its "ED" form.
FileHasher::FileHasher() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX); }

void FileHasher::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(&state_, piece.data(), piece.size());
}

// Ends the hash state, so call it once, after the last update().
FileHash FileHasher::finish() {
  FileHash out{};
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

}  // namespace spindlecrest::updates
