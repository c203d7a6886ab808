// The properties of the private-key reader, for any text: it answers with a public line whose
// blob and fingerprint agree, or with one of its two validation errors; and it answers alike twice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/app_error.hpp"
#include "core/utf8.hpp"
#include "credentials/private_key.hpp"
#include "crypto/crypto.hpp"

namespace sc_test {

// As inspect_checked fills it, either info is set and error stays empty, or info is empty and
// error holds the refusal text.
struct KeyAnswer {
  std::optional<spindlecrest::PrivateKeyInfo> info;
  std::string error;

  // Two refusals are equal only if their texts match; two accepted keys are compared by public
  // line, fingerprint and encrypted flag.
  bool operator==(const KeyAnswer& o) const {
    if (info.has_value() != o.info.has_value()) return false;
    if (!info) return error == o.error;
    return info->public_key == o.info->public_key && info->fingerprint == o.info->fingerprint &&
           info->encrypted == o.info->encrypted;
  }
};

inline void check_public_line(const spindlecrest::PrivateKeyInfo& info) {
  FUZZ_CHECK(info.public_key.has_value() == info.fingerprint.has_value());
  // A key may be accepted without a public line, but then it must have no fingerprint either.
  if (!info.public_key) return;
  const std::string& line = *info.public_key;
  FUZZ_CHECK(spindlecrest::is_valid_utf8(line));
  const auto space = line.find(' ');
  FUZZ_CHECK(space != std::string::npos);
  // A comment after the base64 is optional: in "ssh-ed25519 AAAA me", space is 11 and end is 16,
  // so body takes 4 characters.
  const auto end = line.find(' ', space + 1);
  const std::string type = line.substr(0, space);
  const std::string body = line.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
  auto blob = spindlecrest::from_base64(body);
  FUZZ_CHECK(blob.has_value());
  // The blob opens with its own type name.
  FUZZ_CHECK(blob->size() >= 4 + type.size());
  // Big-endian length, so 00 00 00 0b gives 11, the size of "ssh-ed25519". The size check above
  // keeps these reads and the name comparison inside the blob.
  const std::size_t name_size = (std::size_t{(*blob)[0]} << 24) | (std::size_t{(*blob)[1]} << 16) |
                                (std::size_t{(*blob)[2]} << 8) | std::size_t{(*blob)[3]};
  FUZZ_CHECK(name_size == type.size());
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(blob->data()) + 4, name_size) == type);
  FUZZ_CHECK(*info.fingerprint == spindlecrest::sha256_fingerprint_text(*blob));
}

// Only AppError counts as a refusal; an exception of another type passes through to the caller.
inline KeyAnswer inspect_checked(std::string_view text) {
  KeyAnswer answer;
  try {
    answer.info = spindlecrest::inspect_private_key(text);
  } catch (const spindlecrest::AppError& e) {
    FUZZ_CHECK(e.kind() == spindlecrest::ErrorKind::Validation);
    answer.error = e.text();
    FUZZ_CHECK(answer.error.starts_with("Not a recognized private key") ||
               answer.error.starts_with("Invalid OpenSSH private key: "));
    return answer;
  }
  check_public_line(*answer.info);
  return answer;
}

}  // namespace sc_test
