/*
 * Gives identity states and key storage kinds their text forms for JSON and the log, and holds the
 * rules for master passwords and display names.
 */
#include "security/status.hpp"

#include <cstdlib>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace spindlecrest {

Json status_json(const IdentityStatus& status) {
  Json j = Json::object();
  switch (status.state) {
    case IdentityStatus::State::Unlocked:
      j["state"] = "unlocked";
      // Present only when true, so a reader must take a missing field as false.
      if (status.recovered) j["recovered"] = true;
      break;
    case IdentityStatus::State::Locked: j["state"] = "locked"; break;
    case IdentityStatus::State::NeedsSetup: j["state"] = "needsSetup"; break;
    case IdentityStatus::State::KeyKept:
      j["state"] = "keyKept";
      // A kept key is reported in one of two shapes: a file name with the name to keep it under,
      // or, when no file is named, the keychain entries.
      if (!status.key_file.empty()) {
        j["keyFile"] = status.key_file;
        j["keepAs"] = status.keep_as;
      } else {
        j["keychainEntries"] = status.keychain_entries;
      }
      break;
    case IdentityStatus::State::Error:
      j["state"] = "error";
      j["message"] = status.message;
      break;
  }
  return j;
}

std::string status_log_form(const IdentityStatus& status) {
  switch (status.state) {
    case IdentityStatus::State::Unlocked: return "Unlocked";
    case IdentityStatus::State::Locked: return "Locked";
    case IdentityStatus::State::NeedsSetup: return "NeedsSetup";
    case IdentityStatus::State::KeyKept: return "KeyKept";
    case IdentityStatus::State::Error: break;
  }
  std::string out = "Error { message: \"";
  // Quotes and backslashes get a backslash, so the message a"b is logged as a\"b; other
  // characters, line breaks included, pass unchanged.
  for (char c : status.message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\" }";
  return out;
}

std::string_view key_storage_text(KeyStorage storage) {
  switch (storage) {
    case KeyStorage::Keychain: return "keychain";
    case KeyStorage::Password: return "password";
    case KeyStorage::File: return "file";
  }
  // Reached only by a value outside the enumeration.
  return "keychain";
}

// The inverse of key_storage_text, matched exactly: "Keychain" with a capital gives nothing.
std::optional<KeyStorage> parse_key_storage(std::string_view text) {
  if (text == "keychain") return KeyStorage::Keychain;
  if (text == "password") return KeyStorage::Password;
  if (text == "file") return KeyStorage::File;
  return std::nullopt;
}

void check_master_password(std::string_view password) {
  // Counts Unicode scalar values, not bytes: "éééé" can take 8 bytes but counts as 4 characters
  // and is refused.
  if (utf8_scalar_count(password) < 8) throw AppError::validation("Use at least 8 characters for the master password");
}

std::string clean_display_name(std::string_view name) {
  // Trimmed before measuring, so 64 characters with spaces around them still fit.
  auto t = trim_unicode_space(name);
  if (t.empty()) throw AppError::validation("Display name is required");
  if (utf8_scalar_count(t) > 64) throw AppError::validation("Display name is too long (64 characters at most)");
  return std::string(t);
}

// USER is consulted only when USERNAME is unset or isn't valid UTF-8. A USERNAME of nothing but
// spaces gives "Me" without trying USER.
std::string default_display_name() {
  const char* chosen = std::getenv("USERNAME");
  if (chosen == nullptr || !is_valid_utf8(chosen)) {
    chosen = std::getenv("USER");
    if (chosen != nullptr && !is_valid_utf8(chosen)) chosen = nullptr;
  }
  if (chosen == nullptr) return "Me";
  auto t = trim_unicode_space(chosen);
  return t.empty() ? "Me" : std::string(t);
}

}  // namespace spindlecrest
