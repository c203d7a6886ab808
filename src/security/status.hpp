// The status's page and log forms, the identity record of the settings, and the small rules the
// identity commands share (master-password length, display names, key fingerprints).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "crypto/crypto.hpp"
#include "state/identity_status.hpp"

namespace spindlecrest {

// {"state": "unlocked" | "locked" | "needsSetup" | "keyKept" | "error", "message"?}; "unlocked" adds
// "recovered": true for an identity taken up again, "keyKept" "keyFile" and "keepAs" or "keychainEntries".
Json status_json(const IdentityStatus& status);
// The log form: "Unlocked", "Locked", "NeedsSetup", "KeyKept", or Error { message: "..." }.
std::string status_log_form(const IdentityStatus& status);

enum class KeyStorage { Keychain, Password, File };
std::string_view key_storage_text(KeyStorage storage);
std::optional<KeyStorage> parse_key_storage(std::string_view text);

// The identity as the device settings describe it.
struct IdentityRecord {
  std::string user_id;
  std::string device_id;
  KeyStorage storage = KeyStorage::Keychain;
};

// At least 8 characters (not bytes, no trimming), else Validation.
void check_master_password(std::string_view password);

// Trimmed; Validation "Display name is required" / "Display name is too long (64 characters at most)".
std::string clean_display_name(std::string_view name);

// The default display name: USERNAME if set and valid text, else USER; trimmed; "Me" when blank.
std::string default_display_name();

}  // namespace spindlecrest
