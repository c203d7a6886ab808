/*
 * Describes the synced tables as data, so that one generic routine can rebuild a record of any of
 * them. In the upserts ?1 is the record id, ?2 the workspace id, the columns follow from ?3 in
 * array order, and field clocks and update time come last. Adding, removing or moving a column
 * therefore means renumbering that table's upsert as well. The lookups at the end hand out
 * pointers into these constant arrays, which live as long as the program.
 */
#include "oplog/tables.hpp"

#include <array>

namespace spindlecrest::oplog {

namespace {

using K = ColumnKind;
using T = ColumnType;

// Without a value for such a column the whole record counts as absent, so a column added as
// required would remove records whose operations never set it.
constexpr SyncedColumn req(std::string_view n, T t) { return {n, K::Required, t}; }
constexpr SyncedColumn opt(std::string_view n, T t) { return {n, K::Nullable, t}; }
constexpr SyncedColumn text_def(std::string_view n, std::string_view d) { return {n, K::TextDefault, T::Text, d}; }
// The empty braces fill the text default, which comes before the integer one in SyncedColumn.
constexpr SyncedColumn int_def(std::string_view n, std::int64_t d) { return {n, K::IntegerDefault, T::Integer, {}, d}; }

// Seven columns take ?3 to ?9, so clocks and update time are ?10 and ?11. The workspace id is the
// row's key and not a payload field.
constexpr std::array kTeams{
    req("name", T::Text),       text_def("description", ""),   int_def("is_personal", 0), int_def("key_version", 0),
    opt("created_by", T::Text), req("created_at", T::Integer), int_def("is_deleted", 0),
};
// encrypted_secret is a blob, so its payload value is hex text, and an empty text is stored as
// NULL. The nine columns take ?3 to ?11.
constexpr std::array kCredentials{
    req("name", T::Text),         req("cred_type", T::Text),
    opt("username", T::Text),     opt("encrypted_secret", T::Blob),
    opt("public_key", T::Text),   opt("fingerprint", T::Text),
    int_def("has_passphrase", 0), req("created_at", T::Integer),
    int_def("is_deleted", 0),
};
// A connection whose operations never set port gets 22, and one without port_forwards gets an
// empty JSON list. The ten columns take ?3 to ?12.
constexpr std::array kConnections{
    req("name", T::Text),          req("host", T::Text),         int_def("port", 22),   opt("username", T::Text),
    opt("credential_id", T::Text), opt("jump_host_id", T::Text), text_def("notes", ""), text_def("port_forwards", "[]"),
    req("created_at", T::Integer), int_def("is_deleted", 0),
};
// Only value and created_at are needed for a tag to exist; a missing key is stored as empty text,
// not NULL.
constexpr std::array kTags{
    text_def("key", ""),           req("value", T::Text),    opt("color", T::Text),
    req("created_at", T::Integer), int_def("is_deleted", 0),
};
// Both ids must be in the payload although the record id also contains them, because the upsert
// fills the key columns from ?3 and ?4 and does not split ?1.
constexpr std::array kConnectionTags{
    req("connection_id", T::Text),
    req("tag_id", T::Text),
    int_def("is_deleted", 0),
};
// Unlike in connections, port has no default here, so a known host without one is not stored.
constexpr std::array kKnownHosts{
    req("host", T::Text),          req("port", T::Integer),     req("key_type", T::Text),
    req("public_key", T::Text),    req("fingerprint", T::Text), int_def("is_cert_authority", 0),
    req("created_at", T::Integer), int_def("is_deleted", 0),
};
// The user id is the record id, bound as ?1, and so is not listed as a column. seen_through and
// heads come after is_deleted and take ?10 and ?11.
constexpr std::array kTeamMembers{
    req("display_name", T::Text),  req("role", T::Text),         req("ed25519_pubkey", T::Blob),
    req("x25519_pubkey", T::Blob), opt("added_by", T::Text),     req("created_at", T::Integer),
    int_def("is_deleted", 0),      opt("seen_through", T::Text), opt("heads", T::Text),
};
// There is no is_deleted here, so a payload cannot mark a key as deleted; materialise_record
// removes the row only when a required column has no value left.
constexpr std::array kTeamKeys{
    req("key_version", T::Integer), req("recipient_user_id", T::Text), req("wrapped_key", T::Blob),
    req("created_by", T::Text),     req("created_at", T::Integer),
};

// Conditions such as ?1 = ?1 keep a parameter in use where the table does not need it, so the bind
// list is the same for each table. The team_id test after DO UPDATE makes an id already held by
// another workspace a silent no-op instead of an overwrite. json_patch merges, so clocks of fields
// outside the patch stay. Link and key records have ids joined by a colon: for "c1:t9" instr gives
// 3, so the parts are "c1" and "t9". For teams, record id and workspace id must be equal, since
// the statements key on either.
const std::array<SyncedTable, 8> kTables{{
    {"teams", kTeams,
     "INSERT INTO teams (team_id, name, description, is_personal, key_version, created_by, created_at, is_deleted,"
     " field_clocks, updated_at) VALUES (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
     " ON CONFLICT (team_id) DO UPDATE SET name = excluded.name, description = excluded.description,"
     " is_personal = excluded.is_personal, key_version = excluded.key_version, created_by = excluded.created_by,"
     " created_at = excluded.created_at, is_deleted = excluded.is_deleted, field_clocks = excluded.field_clocks,"
     " updated_at = excluded.updated_at WHERE ?1 = ?1",
     "UPDATE teams SET field_clocks = json_patch(field_clocks, ?1) WHERE team_id = ?2 AND ?3 = ?3",
     "DELETE FROM teams WHERE team_id = ?1 AND ?2 = ?2"},
    {"credentials", kCredentials,
     "INSERT INTO credentials (id, team_id, name, cred_type, username, encrypted_secret, public_key, fingerprint,"
     " has_passphrase, created_at, is_deleted, field_clocks, updated_at)"
     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"
     " ON CONFLICT (id) DO UPDATE SET name = excluded.name, cred_type = excluded.cred_type,"
     " username = excluded.username, encrypted_secret = excluded.encrypted_secret, public_key = excluded.public_key,"
     " fingerprint = excluded.fingerprint, has_passphrase = excluded.has_passphrase,"
     " created_at = excluded.created_at, is_deleted = excluded.is_deleted, field_clocks = excluded.field_clocks,"
     " updated_at = excluded.updated_at WHERE credentials.team_id = excluded.team_id",
     "UPDATE credentials SET field_clocks = json_patch(field_clocks, ?1) WHERE id = ?2 AND team_id = ?3",
     "DELETE FROM credentials WHERE id = ?1 AND team_id = ?2"},
    {"connections", kConnections,
     "INSERT INTO connections (id, team_id, name, host, port, username, credential_id, jump_host_id, notes,"
     " port_forwards, created_at, is_deleted, field_clocks, updated_at)"
     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"
     " ON CONFLICT (id) DO UPDATE SET name = excluded.name, host = excluded.host, port = excluded.port,"
     " username = excluded.username, credential_id = excluded.credential_id, jump_host_id = excluded.jump_host_id,"
     " notes = excluded.notes, port_forwards = excluded.port_forwards, created_at = excluded.created_at,"
     " is_deleted = excluded.is_deleted, field_clocks = excluded.field_clocks, updated_at = excluded.updated_at"
     " WHERE connections.team_id = excluded.team_id",
     "UPDATE connections SET field_clocks = json_patch(field_clocks, ?1) WHERE id = ?2 AND team_id = ?3",
     "DELETE FROM connections WHERE id = ?1 AND team_id = ?2",
     "DELETE FROM connection_local_state WHERE connection_id = ?1"
     " AND EXISTS (SELECT 1 FROM connections WHERE id = ?1 AND team_id = ?2)"},
    {"tags", kTags,
     "INSERT INTO tags (id, team_id, key, value, color, created_at, is_deleted, field_clocks, updated_at)"
     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
     " ON CONFLICT (id) DO UPDATE SET key = excluded.key, value = excluded.value, color = excluded.color,"
     " created_at = excluded.created_at, is_deleted = excluded.is_deleted, field_clocks = excluded.field_clocks,"
     " updated_at = excluded.updated_at WHERE tags.team_id = excluded.team_id",
     "UPDATE tags SET field_clocks = json_patch(field_clocks, ?1) WHERE id = ?2 AND team_id = ?3",
     "DELETE FROM tags WHERE id = ?1 AND team_id = ?2"},
    {"connection_tags", kConnectionTags,
     "INSERT INTO connection_tags (connection_id, tag_id, team_id, is_deleted, field_clocks, updated_at)"
     " VALUES (?3, ?4, ?2, ?5, ?6, ?7)"
     " ON CONFLICT (connection_id, tag_id) DO UPDATE SET is_deleted = excluded.is_deleted,"
     " field_clocks = excluded.field_clocks, updated_at = excluded.updated_at"
     " WHERE connection_tags.team_id = excluded.team_id AND ?1 = ?1",
     "UPDATE connection_tags SET field_clocks = json_patch(field_clocks, ?1)"
     " WHERE connection_id = substr(?2, 1, instr(?2, ':') - 1) AND tag_id = substr(?2, instr(?2, ':') + 1)"
     " AND instr(?2, ':') > 0 AND team_id = ?3",
     "DELETE FROM connection_tags WHERE connection_id || ':' || tag_id = ?1 AND team_id = ?2"},
    {"known_hosts", kKnownHosts,
     "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, is_cert_authority,"
     " created_at, is_deleted, field_clocks, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
     " ON CONFLICT (id) DO UPDATE SET host = excluded.host, port = excluded.port, key_type = excluded.key_type,"
     " public_key = excluded.public_key, fingerprint = excluded.fingerprint,"
     " is_cert_authority = excluded.is_cert_authority, created_at = excluded.created_at,"
     " is_deleted = excluded.is_deleted, field_clocks = excluded.field_clocks, updated_at = excluded.updated_at"
     " WHERE known_hosts.team_id = excluded.team_id",
     "UPDATE known_hosts SET field_clocks = json_patch(field_clocks, ?1) WHERE id = ?2 AND team_id = ?3",
     "DELETE FROM known_hosts WHERE id = ?1 AND team_id = ?2"},
    {"team_members", kTeamMembers,
     "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, added_by,"
     " created_at, is_deleted, seen_through, heads, field_clocks, updated_at)"
     " VALUES (?2, ?1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"
     " ON CONFLICT (team_id, user_id) DO UPDATE SET display_name = excluded.display_name, role = excluded.role,"
     " ed25519_pubkey = excluded.ed25519_pubkey, x25519_pubkey = excluded.x25519_pubkey,"
     " added_by = excluded.added_by, created_at = excluded.created_at, is_deleted = excluded.is_deleted,"
     " seen_through = excluded.seen_through, heads = excluded.heads, field_clocks = excluded.field_clocks,"
     " updated_at = excluded.updated_at",
     "UPDATE team_members SET field_clocks = json_patch(field_clocks, ?1) WHERE user_id = ?2 AND team_id = ?3",
     "DELETE FROM team_members WHERE user_id = ?1 AND team_id = ?2"},
    {"team_keys", kTeamKeys,
     "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at,"
     " field_clocks, updated_at) VALUES (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
     " ON CONFLICT (team_id, key_version, recipient_user_id) DO UPDATE SET wrapped_key = excluded.wrapped_key,"
     " created_by = excluded.created_by, created_at = excluded.created_at, field_clocks = excluded.field_clocks,"
     " updated_at = excluded.updated_at WHERE ?1 = ?1",
     "UPDATE team_keys SET field_clocks = json_patch(field_clocks, ?1)"
     " WHERE key_version || ':' || recipient_user_id = ?2 AND team_id = ?3",
     "DELETE FROM team_keys WHERE key_version || ':' || recipient_user_id = ?1 AND team_id = ?2"},
}};

}  // namespace

// Names match exactly, case included; null means the table does not sync that column, so callers
// must test the result.
const SyncedColumn* SyncedTable::column(std::string_view column_name) const {
  for (const auto& c : columns) {
    if (c.name == column_name) return &c;
  }
  return nullptr;
}

std::span<const SyncedTable> tables() { return kTables; }

// Returns null for a table that is not synced, which callers must check before using its
// statements. With eight entries a linear scan is enough.
const SyncedTable* find_table(std::string_view name) {
  for (const auto& t : kTables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace spindlecrest::oplog
