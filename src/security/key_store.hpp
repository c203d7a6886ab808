// The OS keychain: a thin backend (store, get, remove one entry of the service
// com.spindlecrest.app) and the KeyStore over it, which keeps the identity secret under
// "identity:<user id>" and reads the legacy vault key.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/secret.hpp"
#include "crypto/crypto.hpp"
#include "vault/identity.hpp"

namespace spindlecrest {

inline constexpr std::string_view kLegacyVaultKeyEntry = "local-vault-key";
inline constexpr std::string_view kLegacyVaultKeyFile = "vault.key";

// A backend failure; its text is the keychain's own description.
class KeychainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  // Each throws KeychainError when the keychain cannot be reached or refuses.
  virtual void store(const std::string& entry, const SecretString& value) = 0;
  // Nothing when the entry does not exist.
  virtual std::optional<SecretString> get(const std::string& entry) = 0;
  virtual void remove(const std::string& entry) = 0;
  // The names of every entry of the service.
  virtual std::vector<std::string> entries() = 0;
};

// The Secret Service through libsecret. Each call gives up after `timeout` (a keyring prompt
// nobody answers). With no session bus at all, every call fails at once.
std::shared_ptr<KeychainBackend> make_secret_service_backend(
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// An in-memory keychain for tests, with switches for the failures a real one shows.
class MemoryKeychain : public KeychainBackend {
 public:
  void store(const std::string& entry, const SecretString& value) override;
  std::optional<SecretString> get(const std::string& entry) override;
  void remove(const std::string& entry) override;
  std::vector<std::string> entries() override;

  bool refuse_writes = false;  // store throws
  bool forget_writes = false;  // store succeeds, nothing is kept
  bool unavailable = false;    // every call throws
  std::size_t calls() const;
  std::optional<std::string> value(const std::string& entry) const;  // test inspection
  void put(const std::string& entry, std::string value);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SecretString> entries_;
  std::size_t calls_ = 0;
};

// "identity:" + user id.
std::string keychain_entry(std::string_view user_id);

class KeyStore {
 public:
  explicit KeyStore(std::shared_ptr<KeychainBackend> backend) : backend_(std::move(backend)) {}

  // Stores then reads back. Crypto "OS keychain unavailable: {}" or "the OS keychain didn't keep the key".
  void store(std::string_view user_id, const IdentitySecret& secret);
  // Nothing when there is no entry. Crypto "OS keychain unavailable: {}" or "corrupt key in the OS keychain".
  std::optional<IdentitySecret> load(std::string_view user_id);
  // Never fails.
  void delete_entry(std::string_view user_id);
  // The text of "local-vault-key"; nothing on any failure.
  std::optional<SecretString> legacy_key();
  // The names of the identity entries ("identity:" + a ULID) the keychain holds; none on any failure.
  std::vector<std::string> identity_entries();

  KeychainBackend& backend() { return *backend_; }

 private:
  std::shared_ptr<KeychainBackend> backend_;
};

// The legacy 32-byte vault key from the keychain entry, else from `vault.key`; nothing otherwise.
std::optional<AeadKey> legacy_vault_key(KeyStore& store, const std::filesystem::path& dir);

}  // namespace spindlecrest
