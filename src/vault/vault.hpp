// The vault: the one in-memory holder of the unlocked identity, the workspace keys by team and
// key version, each team's current key version and the device's hybrid logical clock.
//
// Locks: "vault lock" (reader-writer) around the unlocked part; "clock lock" inside it, taken only
// while the vault lock is held for reading. `flush_lock` is taken before, never inside, the vault
// lock. Every keyed operation fails with Crypto "the vault is locked" while locked.
//
// The clock is the op log's `Hlc` (oplog/hlc.hpp, in the sc::oplog target of plain types that
// needs only crypto and core). It lives here because it belongs to the unlocked identity: installing
// an identity resets it, locking drops it, and it is read under the vault lock. That include is the
// one place the vault reaches up into the op log's folder; nothing else of the op log is used here.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/locks.hpp"
#include "crypto/crypto.hpp"
#include "oplog/hlc.hpp"
#include "vault/identity.hpp"

namespace spindlecrest {

// Sealed secret: 0x01, key version (u32 big-endian), 12-byte nonce, ciphertext and tag.
inline constexpr std::uint8_t kSealedFormat = 0x01;
inline constexpr std::size_t kSealedOverhead = 33;

class Vault {
 public:
  Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // Installs the identity; drops any previous keys and resets the clock to 0, 0, device id.
  void unlock_vault(Identity identity);
  // Drops the identity, the keys and the clock; keyed operations fail from here on.
  void lock_vault();
  bool vault_is_unlocked() const;
  std::shared_ptr<const Identity> vault_identity() const;

  void add_workspace_key(const std::string& team_id, std::uint32_t key_version, const WorkspaceKey& key);
  void set_current_key_version(const std::string& team_id, std::uint32_t key_version);
  // False while locked.
  bool has_workspace_key(const std::string& team_id) const;
  // Whether that version of the workspace's key is held; false while locked.
  bool has_key_version(const std::string& team_id, std::uint32_t key_version) const;

  // Raises the clock to `seen` when (ms, counter) is later; never moves it back, never changes the node.
  void witness_hlc(const oplog::Hlc& seen);
  // The next timestamp of this device, under the clock lock.
  oplog::Hlc next_hlc(std::int64_t now_ms);
  // A copy of the clock.
  oplog::Hlc current_hlc() const;

  std::vector<std::uint8_t> seal_secret(std::string_view team_id, std::string_view record_id, ByteView plaintext) const;
  SecretBytes open_secret(std::string_view team_id, std::string_view record_id, ByteView sealed) const;

  // Held by the op log's flush for its whole run (and by the pairing grant).
  AsyncMutex& flush_lock() { return flush_lock_; }

 private:
  struct Unlocked {
    std::shared_ptr<const Identity> identity;
    std::unordered_map<std::string, std::map<std::uint32_t, WorkspaceKey>> keys;
    std::unordered_map<std::string, std::uint32_t> current;
    mutable Guarded<oplog::Hlc> clock{"clock lock"};
  };

  template <class F>
  auto read(F&& f) const;
  template <class F>
  auto write(F&& f);
  const Unlocked& unlocked_or_throw() const;

  mutable std::shared_mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  std::unique_ptr<Unlocked> unlocked_;
  AsyncMutex flush_lock_{"flush lock"};
};

// A new, locked vault.
std::shared_ptr<Vault> new_vault();

}  // namespace spindlecrest
