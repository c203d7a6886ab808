/*
 * Keeps identity secrets as hex text in a keychain backend and finds the vault key of earlier
 * builds. `KeyStore` names the entries, turns backend failures into Crypto errors where the caller
 * must know of them, and treats them as "nothing there" in the legacy lookup, the listing and the
 * deletion. `MemoryKeychain` is a backend held in a map, with switches that imitate a keychain
 * that fails. Its methods take the same mutex, so it can be used from several threads.
 */
#include "security/key_store.hpp"

#include <algorithm>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/ulid.hpp"
#include "security/identity_key_file.hpp"

namespace spindlecrest {

// The call is counted before the switches are looked at, so refused calls count too. With
// `forget_writes` the call succeeds but stores nothing, a case that only the read-back in
// `KeyStore::store` notices.
void MemoryKeychain::store(const std::string& entry, const SecretString& value) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (unavailable) throw KeychainError("no keychain");
  if (refuse_writes) throw KeychainError("the keychain refused the write");
  if (!forget_writes) entries_.insert_or_assign(entry, value);
}

std::optional<SecretString> MemoryKeychain::get(const std::string& entry) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (unavailable) throw KeychainError("no keychain");
  auto it = entries_.find(entry);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::remove(const std::string& entry) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (unavailable) throw KeychainError("no keychain");
  entries_.erase(entry);
}

std::vector<std::string> MemoryKeychain::entries() {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (unavailable) throw KeychainError("no keychain");
  std::vector<std::string> names;
  for (const auto& [name, value] : entries_) names.push_back(name);
  return names;
}

std::size_t MemoryKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Like `put`, this bypasses the switches and the counter, so the contents can be looked at or
// planted while the keychain counts as unavailable.
std::optional<std::string> MemoryKeychain::value(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry);
  if (it == entries_.end()) return std::nullopt;
  return it->second.str();
}

void MemoryKeychain::put(const std::string& entry, std::string value) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(entry, SecretString(std::move(value)));
}

// An empty id gives the bare prefix "identity:", which `identity_entries` uses for matching.
std::string keychain_entry(std::string_view user_id) { return "identity:" + std::string(user_id); }

namespace {
AppError unavailable(const std::exception& e) {
  return AppError::crypto(std::string("OS keychain unavailable: ") + e.what());
}
}  // namespace

void KeyStore::store(std::string_view user_id, const IdentitySecret& secret) {
  const auto entry = keychain_entry(user_id);
  {
    // The 64 bytes become 128 hex digits, the form `parse_secret_hex` takes back. The inner block
    // ends the life of this text before the read-back.
    SecretString hex(to_hex(secret.span()));
    try {
      backend_->store(entry, hex);
    } catch (const KeychainError& e) {
      throw unavailable(e);
    }
  }
  auto back = load(user_id);
  if (!back || !(*back == secret)) throw AppError::crypto("the OS keychain didn't keep the key");
}

// Nothing means that the keychain answered and has no such entry; an unreachable keychain or
// unreadable text throws instead. `setup_identity` needs the difference to report a missing key.
std::optional<IdentitySecret> KeyStore::load(std::string_view user_id) {
  std::optional<SecretString> text;
  try {
    text = backend_->get(keychain_entry(user_id));
  } catch (const KeychainError& e) {
    throw unavailable(e);
  }
  if (!text) return std::nullopt;
  auto secret = parse_secret_hex(text->view());
  if (!secret) throw AppError::crypto("corrupt key in the OS keychain");
  return secret;
}

void KeyStore::delete_entry(std::string_view user_id) {
  try {
    backend_->remove(keychain_entry(user_id));
  } catch (const std::exception&) {
    // A missing entry or an unreachable keychain leaves nothing to do.
  }
}

// A failing keychain looks like a missing entry here, which lets `legacy_vault_key` go on to the
// file.
std::optional<SecretString> KeyStore::legacy_key() {
  try {
    return backend_->get(std::string(kLegacyVaultKeyEntry));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> KeyStore::identity_entries() {
  std::vector<std::string> names;
  try {
    names = backend_->entries();
  } catch (const std::exception&) {
    return {};
  }
  const std::string prefix = keychain_entry("");
  // Keeps "identity:" followed by a ULID. A name shorter than the 9-character prefix fails the
  // comparison first, so `substr` is never asked to start past the end.
  std::erase_if(names, [&prefix](const std::string& name) {
    return name.compare(0, prefix.size(), prefix) != 0 || !is_ulid(std::string_view(name).substr(prefix.size()));
  });
  std::sort(names.begin(), names.end());
  // `unique` drops only neighbouring duplicates, hence the sort before it.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The file is read only when the keychain gives no text. Text from either place must be 64 hex
// digits once trimmed; anything else yields nothing, not an error.
std::optional<AeadKey> legacy_vault_key(KeyStore& store, const std::filesystem::path& dir) {
  auto text = store.legacy_key();
  if (!text) {
    try {
      text = read_secret_file(dir / kLegacyVaultKeyFile);
    } catch (const AppError&) {
      return std::nullopt;
    }
  }
  std::string_view v = text->view();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  // 64 digits fill the 32 bytes of the key exactly; a file of 64 digits and a newline has 65
  // characters and passes thanks to the trimming.
  if (v.size() != 64) return std::nullopt;
  AeadKey key;
  if (!from_hex_into(v, {key.data(), 32})) return std::nullopt;
  return key;
}

}  // namespace spindlecrest
