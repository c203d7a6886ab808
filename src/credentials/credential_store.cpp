#include "credentials/credential_store.hpp"

#include "core/app_error.hpp"
#include "db/pool.hpp"

namespace spindlecrest {

namespace {

constexpr std::string_view kRecordColumns =
    "SELECT cr.id, cr.team_id, cr.name, cr.cred_type, cr.username, cr.public_key, cr.fingerprint, "
    "cr.encrypted_secret IS NOT NULL AS has_secret, cr.has_passphrase, "
    "(SELECT COUNT(*) FROM connections c WHERE c.credential_id = cr.id AND c.is_deleted = 0) AS usage_count, "
    "cr.created_at, cr.updated_at FROM credentials cr ";

using OptText = std::optional<std::string>;

Credential read_credential(const db::Row& r) {
  Credential c;
  c.id = r.get<std::string>(0);
  c.team_id = r.get<std::string>(1);
  c.name = r.get<std::string>(2);
  c.cred_type = parse_cred_type(r.get<std::string>(3));
  c.username = r.get<OptText>(4);
  c.public_key = r.get<OptText>(5);
  c.fingerprint = r.get<OptText>(6);
  c.has_secret = r.get<bool>(7);
  c.has_passphrase = r.get<bool>(8);
  c.usage_count = r.get<std::int64_t>(9);
  c.created_at = r.get<std::int64_t>(10);
  c.updated_at = r.get<std::int64_t>(11);
  return c;
}

}  // namespace

Task<Credential> get_credential(db::Handle& db, std::string id) {
  auto row = co_await db.query_opt(std::string(kRecordColumns) + "WHERE cr.is_deleted = 0 AND cr.id = ?", id);
  if (!row) throw AppError::not_found("credential");
  co_return read_credential(*row);
}

Task<std::vector<Credential>> list_credentials(db::Handle& db, std::optional<std::string> team_id) {
  auto rows = co_await db.query(std::string(kRecordColumns) +
                                    "WHERE cr.is_deleted = 0 AND (?1 IS NULL OR cr.team_id = ?1) "
                                    "ORDER BY cr.name COLLATE NOCASE",
                                team_id);
  std::vector<Credential> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(read_credential(r));
  co_return out;
}

Task<void> require_credential_in_workspace(db::Handle& db, std::string credential_id, std::string team_id) {
  auto row = co_await db.query_opt("SELECT id FROM credentials WHERE id = ? AND team_id = ? AND is_deleted = 0",
                                   credential_id, team_id);
  if (!row) throw AppError::validation("Credential not found in this workspace");
}

Task<CredentialSecret> load_credential_secret(db::Handle& db, const Vault& vault, std::string id) {
  auto row =
      co_await db.query_opt("SELECT team_id, encrypted_secret FROM credentials WHERE id = ? AND is_deleted = 0", id);
  if (!row) throw AppError::not_found("credential");
  auto sealed = row->get<std::optional<db::Blob>>(1);
  if (!sealed) co_return CredentialSecret{};
  co_return open_credential_secret(vault, row->get<std::string>(0), id, *sealed);
}

}  // namespace spindlecrest
