/*
 * Keeps the unlocked identity, the workspace keys and the logical clock in memory, and seals and
 * opens secrets with those keys. Everything that exists only while unlocked sits in one Unlocked
 * object, so locking and unlocking just swap a pointer. Access goes through read (shared) or write
 * (exclusive), which also handle poisoning. After an unlock, workspace keys must be added before
 * anything can be sealed or opened.
 */
#include "vault/vault.hpp"

#include <mutex>

#include "core/app_error.hpp"

namespace spindlecrest {

namespace {
constexpr std::string_view kVaultLock = "vault lock";

// Bound into the encryption as associated data, "team/record", so a sealed value copied to another
// record or team doesn't decrypt there.
std::string aad_of(std::string_view team_id, std::string_view record_id) {
  std::string aad(team_id);
  aad += '/';
  aad += record_id;
  return aad;
}
}  // namespace

Vault::Vault() = default;

std::shared_ptr<Vault> new_vault() { return std::make_shared<Vault>(); }

// An AppError leaves the lock sound; anything else poisons it.
template <class F>
auto Vault::read(F&& f) const {
  std::shared_lock lock(mutex_);
  if (poisoned_) throw Panic(std::string(kVaultLock));
  try {
    // The plain auto return type hands results back by value, so a reference into the guarded
    // state doesn't outlive the lock.
    return f();
  } catch (const AppError&) {
    throw;
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

template <class F>
auto Vault::write(F&& f) {
  std::unique_lock lock(mutex_);
  if (poisoned_) throw Panic(std::string(kVaultLock));
  try {
    return f();
  } catch (const AppError&) {
    throw;
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

// Call only inside read or write: the reference it returns is good only while the lock is held.
const Vault::Unlocked& Vault::unlocked_or_throw() const {
  if (!unlocked_) throw vault_locked();
  return *unlocked_;
}

void Vault::unlock_vault(Identity identity) {
  // Built in full before the lock is taken. As the whole object is replaced, a second unlock also
  // drops the workspace keys and the clock of the first.
  auto fresh = std::make_unique<Unlocked>();
  fresh->identity = std::make_shared<const Identity>(std::move(identity));
  fresh->clock.lock()->node = fresh->identity->device_id;
  write([&] { unlocked_.swap(fresh); });
  // `fresh` now holds the previous part (if any); it is released outside the lock and its keys wipe themselves.
}

void Vault::lock_vault() {
  // Declared outside the lambda so that the old part is destroyed after the lock is released. On a
  // vault that is already locked this swaps null for null.
  std::unique_ptr<Unlocked> old;
  write([&] { unlocked_.swap(old); });
}

bool Vault::vault_is_unlocked() const {
  return read([&] { return unlocked_ != nullptr; });
}

std::shared_ptr<const Identity> Vault::vault_identity() const {
  // The caller gets a share in the identity, which therefore stays alive for that caller even
  // after lock_vault.
  return read([&] { return unlocked_or_throw().identity; });
}

void Vault::add_workspace_key(const std::string& team_id, std::uint32_t key_version, const WorkspaceKey& key) {
  write([&] {
    if (!unlocked_) throw vault_locked();
    unlocked_->keys[team_id][key_version] = key;
  });
}

void Vault::set_current_key_version(const std::string& team_id, std::uint32_t key_version) {
  write([&] {
    if (!unlocked_) throw vault_locked();
    // The key itself need not have arrived yet; until it does, seal_secret refuses to work for
    // this team.
    unlocked_->current[team_id] = key_version;
  });
}

bool Vault::has_workspace_key(const std::string& team_id) const {
  return read([&] {
    // A locked vault answers false here instead of throwing.
    if (!unlocked_) return false;
    auto it = unlocked_->keys.find(team_id);
    return it != unlocked_->keys.end() && !it->second.empty();
  });
}

bool Vault::has_key_version(const std::string& team_id, std::uint32_t key_version) const {
  return read([&] {
    if (!unlocked_) return false;
    auto it = unlocked_->keys.find(team_id);
    return it != unlocked_->keys.end() && it->second.count(key_version) != 0;
  });
}

void Vault::witness_hlc(const oplog::Hlc& seen) {
  // The shared lock is enough although the clock changes, because the clock has a lock of its own.
  read([&] {
    const auto& u = unlocked_or_throw();
    oplog::witness(*u.clock.lock(), seen);
  });
}

oplog::Hlc Vault::next_hlc(std::int64_t now_ms) {
  return read([&] {
    const auto& u = unlocked_or_throw();
    return oplog::tick(*u.clock.lock(), now_ms);
  });
}

oplog::Hlc Vault::current_hlc() const {
  return read([&] {
    const auto& u = unlocked_or_throw();
    return *u.clock.lock();
  });
}

std::vector<std::uint8_t> Vault::seal_secret(std::string_view team_id, std::string_view record_id,
                                             ByteView plaintext) const {
  return read([&] {
    const auto& u = unlocked_or_throw();
    const std::string team(team_id);
    auto keys = u.keys.find(team);
    const WorkspaceKey* key = nullptr;
    std::uint32_t version = 0;
    // A known current version is binding: with current 3 and only keys 1 and 2 held, this throws
    // rather than seal with an outdated key. Only when no current version is set does the last
    // entry of the key map serve.
    if (auto cur = u.current.find(team); cur != u.current.end()) {
      version = cur->second;
      if (keys != u.keys.end()) {
        if (auto k = keys->second.find(version); k != keys->second.end()) key = &k->second;
      }
      if (key == nullptr) {
        throw AppError::crypto("This workspace's newest key hasn't reached this device yet. Sync, then try again.");
      }
    } else {
      if (keys == u.keys.end() || keys->second.empty()) throw AppError::crypto("no key for this workspace");
      version = keys->second.rbegin()->first;
      key = &keys->second.rbegin()->second;
    }
    // A new nonce for each seal, since repeating one under the same key would break the
    // encryption.
    auto nonce = random_nonce();
    auto body = aead_encrypt(key->span(), nonce, bytes_of(aad_of(team_id, record_id)), plaintext);
    std::vector<std::uint8_t> out;
    out.reserve(1 + 4 + nonce.size() + body.size());
    out.push_back(kSealedFormat);
    // Big-endian, so version 258 is written as 0, 0, 1, 2. The layout is format (1 byte), version
    // (4), nonce (12), then the ciphertext from byte 17; open_secret relies on these positions.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(version >> shift));
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  });
}

SecretBytes Vault::open_secret(std::string_view team_id, std::string_view record_id, ByteView sealed) const {
  // At least 17 bytes are needed for the fixed header, which makes the reads up to index 16 and
  // subspan(17) valid.
  if (sealed.size() <= 16 || sealed[0] != kSealedFormat) throw AppError::crypto("unrecognized secret format");
  std::uint32_t version = (std::uint32_t{sealed[1]} << 24) | (std::uint32_t{sealed[2]} << 16) |
                          (std::uint32_t{sealed[3]} << 8) | std::uint32_t{sealed[4]};
  Nonce12 nonce{};
  std::copy_n(sealed.begin() + 5, nonce.size(), nonce.begin());
  return read([&] {
    const auto& u = unlocked_or_throw();
    const WorkspaceKey* key = nullptr;
    if (auto keys = u.keys.find(std::string(team_id)); keys != u.keys.end()) {
      // The version stored in the value picks the key, not the current one, so older secrets still
      // open while their key is held.
      if (auto k = keys->second.find(version); k != keys->second.end()) key = &k->second;
    }
    if (key == nullptr)
      throw AppError::crypto("missing key version " + std::to_string(version) + " for this workspace");
    auto plain = aead_decrypt(key->span(), nonce, bytes_of(aad_of(team_id, record_id)), sealed.subspan(17));
    // A wrong key, altered bytes and a different team or record id all end here, with nothing to
    // tell them apart.
    if (!plain) throw AppError::crypto("could not decrypt secret");
    return std::move(*plain);
  });
}

}  // namespace spindlecrest
