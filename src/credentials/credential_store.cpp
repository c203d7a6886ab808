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

// Where a statement has the record's columns, found by name.
struct CredentialColumns {
  explicit CredentialColumns(const db::Row& r)
      : id(r.column("id")),
        team_id(r.column("team_id")),
        name(r.column("name")),
        cred_type(r.column("cred_type")),
        username(r.column("username")),
        public_key(r.column("public_key")),
        fingerprint(r.column("fingerprint")),
        has_secret(r.column("has_secret")),
        has_passphrase(r.column("has_passphrase")),
        usage_count(r.column("usage_count")),
        created_at(r.column("created_at")),
        updated_at(r.column("updated_at")) {}
  std::size_t id, team_id, name, cred_type, username, public_key, fingerprint, has_secret, has_passphrase, usage_count,
      created_at, updated_at;
};

Credential read_credential(const db::Row& r, const CredentialColumns& at) {
  Credential c;
  c.id = r.get<std::string>(at.id);
  c.team_id = r.get<std::string>(at.team_id);
  c.name = r.get<std::string>(at.name);
  c.cred_type = parse_cred_type(r.get<std::string>(at.cred_type));
  c.username = r.get<OptText>(at.username);
  c.public_key = r.get<OptText>(at.public_key);
  c.fingerprint = r.get<OptText>(at.fingerprint);
  c.has_secret = r.get<bool>(at.has_secret);
  c.has_passphrase = r.get<bool>(at.has_passphrase);
  c.usage_count = r.get<std::int64_t>(at.usage_count);
  c.created_at = r.get<std::int64_t>(at.created_at);
  c.updated_at = r.get<std::int64_t>(at.updated_at);
  return c;
}

}  // namespace

Task<Credential> get_credential(db::Handle& db, std::string id) {
  auto row = co_await db.query_opt(std::string(kRecordColumns) + "WHERE cr.is_deleted = 0 AND cr.id = ?", id);
  if (!row) throw AppError::not_found("credential");
  co_return read_credential(*row, CredentialColumns(*row));
}

Task<std::vector<Credential>> list_credentials(db::Handle& db, std::optional<std::string> team_id) {
  auto rows = co_await db.query(std::string(kRecordColumns) +
                                    "WHERE cr.is_deleted = 0 AND (?1 IS NULL OR cr.team_id = ?1) "
                                    "ORDER BY cr.name COLLATE NOCASE",
                                team_id);
  co_return db::read_rows<CredentialColumns>(rows, read_credential);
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
