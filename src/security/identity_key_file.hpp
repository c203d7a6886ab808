// The identity key file `identity.key`: the 64-byte identity secret as JSON, either in hex
// ("none") or encrypted under a key derived from the master password with Argon2id ("argon2id"),
// the user id it belongs to and the id of that user's Personal workspace (files of earlier builds
// lack either; readers ignore members they do not know). Written 0600 through
// "<name>.tmp" and a rename; staged copies "identity.key.<user id>" are settled at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"
#include "crypto/crypto.hpp"
#include "vault/identity.hpp"

namespace spindlecrest {

inline constexpr std::string_view kIdentityKeyFile = "identity.key";
// Associated data of the file's encryption.
inline constexpr std::string_view kIdentityFileAad = "spindlecrest/identity/v1";

struct KdfParams {
  std::uint32_t m_kib = 65536;
  std::uint32_t t = 3;
  std::uint32_t p = 1;
};

// The most a key file may ask of Argon2id: 4 GiB of memory, 64 passes, 64 lanes.
inline constexpr std::uint32_t kMaxKdfMemoryKib = 4u * 1024 * 1024;
inline constexpr std::uint32_t kMaxKdfPasses = 64;
inline constexpr std::uint32_t kMaxKdfLanes = 64;

// Argon2id v0x13. Crypto "bad key derivation parameters: {}" for a parameter under its lower
// bound, "key derivation failed: {}" for one over its upper bound and when the library refuses
// (a salt under 8 bytes).
AeadKey derive_file_key(const SecretString& password, ByteView salt, const KdfParams& params);

// Trims surrounding white space and decodes 128 hex digits (either case); nothing otherwise.
std::optional<IdentitySecret> parse_secret_hex(std::string_view text);

// Reads `identity.key` in `dir`. Io "could not read the identity key file {path}: {why}. {what to
// do}" for a missing or unreadable file; Crypto "the key file is corrupt: {path}. {what to do}";
// Validation "Enter your master password" / "Wrong master password" for a protected one.
IdentitySecret read_identity_key_file(const std::filesystem::path& dir, const std::optional<SecretString>& password);

// What `identity.key` says without a password: whether one protects it, whose it is and that
// user's Personal workspace (ULIDs; nothing for a file of an earlier build). The errors of
// read_identity_key_file, but for the password.
struct KeyFileOwner {
  bool is_protected = false;
  std::optional<std::string> user_id;
  std::optional<std::string> personal_team_id;
};
KeyFileOwner inspect_identity_key_file(const std::filesystem::path& dir);

// Whose identity a file written now holds; both ULIDs (Validation otherwise).
struct KeyFileIds {
  std::string user_id;
  std::string personal_team_id;
};

// Writes `name` in `dir` (protected when a password is given) via "<name>.tmp" and a rename.
void write_identity_key_file(const std::filesystem::path& dir, std::string_view name, const KeyFileIds& ids,
                             const IdentitySecret& secret, const std::optional<SecretString>& password,
                             const KdfParams& params = {});

// Writes `identity.key` for a new identity: never over a file already there (Validation naming it).
void create_identity_key_file(const std::filesystem::path& dir, const KeyFileIds& ids, const IdentitySecret& secret,
                              const std::optional<SecretString>& password);

// A name beside `identity.key` for keeping it, "identity-<date>.key" (UTC) or with "-2", "-3", ...
// when that is taken; settling never removes it.
std::string kept_key_file_name(const std::filesystem::path& dir);

// Renames `identity.key` to `name`, never over a file of that name (Validation naming it).
void set_aside_identity_key_file(const std::filesystem::path& dir, std::string_view name);

// Moves "identity.key.<suffix>" over `identity.key` when present, then removes every other
// "identity.key.*" entry except names ending in ".tmp". The suffix must be a ULID (it comes from
// another device): anything else is refused with Validation before a path is built.
void settle_identity_key_file(const std::filesystem::path& dir, std::string_view suffix);

// Removes `identity.key`; every error is ignored.
void delete_identity_key_file(const std::filesystem::path& dir);

// The largest secret file read (a key file of the program's own is well under 1 KiB).
inline constexpr std::size_t kMaxSecretFileSize = 8 * 1024;

// Reads a whole file holding a secret text: a regular file of at most kMaxSecretFileSize, opened
// without waiting. Io when unreadable, not a regular file, too large or not UTF-8.
SecretString read_secret_file(const std::filesystem::path& path);

// Writes `text` to `dir/name` with mode 0600 through "<name>.tmp" and a rename. Io on failure;
// without `replace`, Validation "{path} already exists" when `name` is there.
void write_private_file(const std::filesystem::path& dir, std::string_view name, std::string_view text,
                        bool replace = true);

}  // namespace spindlecrest
