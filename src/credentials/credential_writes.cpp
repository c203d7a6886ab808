#include "credentials/credential_store.hpp"

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "db/pool.hpp"
#include "db/teams.hpp"

namespace spindlecrest {

namespace {

using OptText = std::optional<std::string>;

// Trimmed; fails with "Name is required" when nothing remains.
std::string required_name(const std::string& name) {
  std::string out = trimmed(name);
  if (out.empty()) throw AppError::validation("Name is required");
  return out;
}

OptText optional_username(const OptText& username) {
  if (!username) return std::nullopt;
  std::string out = trimmed(*username);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

Task<Credential> insert_credential(db::Handle& db, const Vault& vault, const CredentialInput& input) {
  const std::string name = required_name(input.name);
  const std::string team = co_await db::resolve_workspace(db, input.team_id);
  co_await db::require_writer(db, team);
  BuiltSecret built = build_credential_secret(input.cred_type, CredentialSecret{}, input);
  const std::string id = new_ulid_string();
  const std::int64_t now = now_ms();
  auto sealed = seal_credential_secret(vault, team, id, built.secret);
  co_await db.execute(
      "INSERT INTO credentials (id, team_id, name, cred_type, username, encrypted_secret, public_key, fingerprint, "
      "has_passphrase, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, team, name, cred_type_text(input.cred_type), optional_username(input.username), std::move(sealed),
      built.public_key, built.fingerprint, built.has_passphrase(), now, now);
  co_return co_await get_credential(db, id);
}

Task<void> replace_credential_secret(db::Handle& db, const Vault& vault, std::string id, SecretString typed) {
  const Credential record = co_await get_credential(db, id);
  co_await db::require_writer(db, record.team_id);
  CredentialSecret secret = co_await load_credential_secret(db, vault, id);
  switch (record.cred_type) {
    case CredType::Agent: throw AppError::validation("Agent credentials don't store secrets");
    case CredType::Key:
      if (typed.empty()) {
        secret.passphrase.reset();
      } else {
        secret.passphrase = std::move(typed);
      }
      break;
    case CredType::Password: secret.password = std::move(typed); break;
  }
  const bool has_passphrase = secret.passphrase.has_value();
  auto sealed = seal_credential_secret(vault, record.team_id, id, std::optional<CredentialSecret>(std::move(secret)));
  co_await db.execute("UPDATE credentials SET encrypted_secret = ?, has_passphrase = ?, updated_at = ? WHERE id = ?",
                      std::move(sealed), has_passphrase, now_ms(), id);
}

Task<Credential> update_credential(db::Handle& db, const Vault& vault, std::string id, const CredentialInput& input) {
  const std::string name = required_name(input.name);
  const Credential record = co_await get_credential(db, id);
  co_await db::require_writer(db, record.team_id);
  CredentialSecret stored;
  if (input.cred_type == record.cred_type) stored = co_await load_credential_secret(db, vault, id);
  BuiltSecret built = build_credential_secret(input.cred_type, stored, input);
  auto sealed = seal_credential_secret(vault, record.team_id, id, built.secret);
  co_await db.execute(
      "UPDATE credentials SET name = ?, cred_type = ?, username = ?, encrypted_secret = ?, public_key = ?, "
      "fingerprint = ?, has_passphrase = ?, updated_at = ? WHERE id = ? AND is_deleted = 0",
      name, cred_type_text(input.cred_type), optional_username(input.username), std::move(sealed), built.public_key,
      built.fingerprint, built.has_passphrase(), now_ms(), id);
  co_return co_await get_credential(db, id);
}

Task<void> delete_credential(db::Pool& pool, std::string id) {
  const Credential record = co_await get_credential(pool, id);
  co_await db::require_writer(pool, record.team_id);
  const std::int64_t now = now_ms();
  auto tx = co_await pool.begin();
  co_await tx.execute(
      "UPDATE connections SET credential_id = NULL, updated_at = ? WHERE credential_id = ? AND is_deleted = 0", now,
      id);
  co_await tx.execute(
      "UPDATE credentials SET is_deleted = 1, encrypted_secret = NULL, legacy_secret = NULL, updated_at = ? "
      "WHERE id = ?",
      now, id);
  co_await tx.commit();
}

}  // namespace spindlecrest
