/*
 * Turns SSH public keys, given as text or as wire blobs, into one normal form. Both entry points
 * only extract the type name and the blob; checked then does the shared validation and builds the
 * result. The line is encoded again from the decoded bytes rather than copied, so spacing and
 * comments in the input do not reach it.
 */
#include "ssh/key_text.hpp"

#include <libssh/libssh.h>

#include <memory>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "crypto/crypto.hpp"
#include "crypto/ssh_wire.hpp"

namespace spindlecrest {

namespace {

// Longer than any key ssh-keygen makes (a 16384-bit RSA key is about 2.8 KB of text).
constexpr std::size_t kMaxKeyText = 64 * 1024;
constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

[[noreturn]] void refuse(std::string_view why) {
  throw AppError::validation("Not a valid SSH public key: " + std::string(why));
}

// The next run of non-space characters, moving `rest` past it and the space after it.
std::string_view next_field(std::string_view& rest) {
  rest = trim_unicode_space(rest);
  std::size_t end = 0;
  auto ascii_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (end < rest.size() && !ascii_space(rest[end])) ++end;
  // When nothing is left this is empty, which parse_public_key_text reports as a missing part.
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

ssh_keytypes_e known_type(std::string_view name) {
  const std::string n(name);
  ssh_keytypes_e type = ssh_key_type_from_name(n.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return type;
  // libssh also takes short names ("rsa"); only the full algorithm name counts here.
  const char* canonical = ssh_key_type_to_char(type);
  return canonical != nullptr && n == canonical ? type : SSH_KEYTYPE_UNKNOWN;
}

PublicKeyText checked(std::string_view key_type, std::vector<std::uint8_t> blob) {
  const ssh_keytypes_e type = known_type(key_type);
  if (type == SSH_KEYTYPE_UNKNOWN) refuse("unknown key type");
  try {
    // The blob names its own algorithm first. An "ssh-rsa" label in front of ed25519 data is
    // refused here, before libssh sees it.
    WireReader r(blob);
    if (wire_text(r.string("key type")) != key_type) refuse("the key data does not match its type");
  } catch (const WireError&) {
    refuse("the key data does not match its type");
  }
  const std::string b64 = to_base64(blob);
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), type, &raw) != SSH_OK || raw == nullptr) {
    refuse("the key data does not match its type");
  }
  // Owns the key from here on, so the refuse below does not leak it when it throws.
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> key(raw, &ssh_key_free);
  if (ssh_key_type(key.get()) != type) refuse("the key data does not match its type");
  PublicKeyText out;
  out.key_type = std::string(key_type);
  out.line = out.key_type + " " + b64;
  out.fingerprint = sha256_fingerprint_text(blob);
  // Moved last, because the base64 and the fingerprint are computed from it.
  out.blob = std::move(blob);
  return out;
}

}  // namespace

// checked does not turn certificates away by name, so a caller that needs a plain key has to ask
// this.
bool PublicKeyText::is_certificate() const { return key_type.ends_with(kCertSuffix); }

PublicKeyText parse_public_key_text(std::string_view text) {
  if (text.size() > kMaxKeyText) refuse("the text is too long");
  std::string_view rest = text;
  const std::string_view key_type = next_field(rest);
  if (key_type.empty()) refuse("the text is empty");
  // checked tests this again; testing here too makes a lone unknown word report its type rather
  // than missing data.
  if (known_type(key_type) == SSH_KEYTYPE_UNKNOWN) refuse("unknown key type");
  const std::string_view data = next_field(rest);
  if (data.empty()) refuse("the key data is missing");
  auto blob = from_base64(data);
  if (!blob) refuse("malformed base64");
  return checked(key_type, std::move(*blob));
}

PublicKeyText public_key_from_blob(std::span<const std::uint8_t> blob) {
  std::string key_type;
  try {
    WireReader r(blob);
    // Only the name is read here; checked verifies what follows it.
    key_type = std::string(wire_text(r.string("key type")));
  } catch (const WireError&) {
    refuse("the key data is truncated");
  }
  return checked(key_type, std::vector<std::uint8_t>(blob.begin(), blob.end()));
}

}  // namespace spindlecrest
