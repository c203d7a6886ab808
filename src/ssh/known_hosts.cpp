/*
 * Keeps trusted host keys and certificate authorities in a table and finds the authorities that
 * apply to a host. Listing and matching skip soft-deleted rows, and both the delete and the add
 * pass the writer guard before they change anything. add_cert_authority stores its patterns in a
 * normal form, which lets a repeated add find the earlier row and which authority_fingerprints
 * later hands to host_patterns_match.
 */
#include "ssh/known_hosts.hpp"

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "db/teams.hpp"
#include "ssh/host_patterns.hpp"
#include "ssh/key_text.hpp"

namespace spindlecrest {

namespace {

// A column added here also needs a position in KnownHostColumns and a place in read_known_host.
constexpr std::string_view kColumns = "id, team_id, host, port, key_type, fingerprint, is_cert_authority, created_at";
constexpr std::string_view kAuthorityLine = "@cert-authority";
constexpr std::string_view kPatternsHint =
    "Enter the hosts this authority signs, e.g. *.example.com (comma-separated, no spaces)";

// Where a statement has the kColumns, found by name.
struct KnownHostColumns {
  // Holds positions, not values, so one instance can serve each row of the same statement.
  explicit KnownHostColumns(const db::Row& r)
      : id(r.column("id")),
        team_id(r.column("team_id")),
        host(r.column("host")),
        port(r.column("port")),
        key_type(r.column("key_type")),
        fingerprint(r.column("fingerprint")),
        is_cert_authority(r.column("is_cert_authority")),
        created_at(r.column("created_at")) {}
  std::size_t id, team_id, host, port, key_type, fingerprint, is_cert_authority, created_at;
};

KnownHost read_known_host(const db::Row& r, const KnownHostColumns& at) {
  // The order must be that of KnownHost's fields: two swapped strings would still compile and
  // silently trade places.
  return {r.get<std::string>(at.id),         r.get<std::string>(at.team_id),    r.get<std::string>(at.host),
          r.get<std::int64_t>(at.port),      r.get<std::string>(at.key_type),   r.get<std::string>(at.fingerprint),
          r.get<bool>(at.is_cert_authority), r.get<std::int64_t>(at.created_at)};
}

std::string sql_with_columns(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kColumns) + std::string(after);
}

// Items trimmed, empty ones dropped, joined with ",".
std::string normalise_patterns(std::string_view patterns) {
  std::string out;
  while (true) {
    const std::size_t comma = patterns.find(',');
    const std::string_view item = trim_unicode_space(patterns.substr(0, comma));
    if (!item.empty()) {
      // The comma goes in only between kept items, so " a.com , ,b.com" becomes "a.com,b.com".
      if (!out.empty()) out += ',';
      out += item;
    }
    if (comma == std::string_view::npos) break;
    patterns.remove_prefix(comma + 1);
  }
  // Trimming leaves space inside an item, so "a.com b.com" is refused here, as is a list of
  // nothing but commas.
  if (out.empty() || has_unicode_space(out)) throw AppError::validation(std::string(kPatternsHint));
  return out;
}

}  // namespace

void to_json(Json& j, const KnownHost& k) {
  j = Json::object();
  j["id"] = k.id;
  j["teamId"] = k.team_id;
  j["host"] = k.host;
  j["port"] = k.port;
  j["keyType"] = k.key_type;
  j["fingerprint"] = k.fingerprint;
  j["isCertAuthority"] = k.is_cert_authority;
  j["createdAt"] = k.created_at;
}

Task<HostKeyWorkspaces> host_key_workspaces(db::Handle& db, std::string team_id) {
  std::string personal = co_await db::personal_team_id(db);
  const std::optional<Role> role = co_await db::my_role(db, team_id);
  // With no role in the workspace the optional is empty and both comparisons are false, so new
  // keys go to the personal workspace.
  const bool writer = role == Role::Editor || role == Role::Admin;
  std::string target = writer ? team_id : personal;
  // target is already a copy, so moving the two strings it was chosen from is harmless.
  co_return HostKeyWorkspaces{std::move(team_id), std::move(personal), std::move(target)};
}

Task<std::vector<std::string>> authority_fingerprints(db::Handle& db, std::string team_id, std::string host,
                                                      std::uint16_t port) {
  const HostKeyWorkspaces pair = co_await host_key_workspaces(db, std::move(team_id));
  // When the team is the personal workspace both parameters are equal, and IN still gives each row
  // once.
  const db::Rows rows = co_await db.query(
      "SELECT host, fingerprint FROM known_hosts"
      " WHERE team_id IN (?, ?) AND is_cert_authority = 1 AND is_deleted = 0",
      pair.workspace, pair.personal);
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // The patterns are matched here, not in SQL. One key stored under two matching lists gives its
    // fingerprint twice.
    if (host_patterns_match(r.get<std::string>(0), host, port)) out.push_back(r.get<std::string>(1));
  }
  co_return out;
}

Task<std::vector<KnownHost>> list_known_hosts(db::Handle& db, std::optional<std::string> team_id) {
  // The one parameter is used twice: with no team_id it is NULL, and the first test lets the rows
  // of every workspace through.
  const db::Rows rows = co_await db.run_query(
      db::statement(sql_with_columns("SELECT ",
                                     " FROM known_hosts WHERE is_deleted = 0 AND (?1 IS NULL OR team_id = ?1)"
                                     " ORDER BY is_cert_authority DESC, host COLLATE NOCASE, port"),
                    team_id));
  co_return db::read_rows<KnownHostColumns>(rows, read_known_host);
}

Task<void> delete_known_host(db::Handle& db, std::string id) {
  // Deleted rows are found too, so a second delete succeeds and only renews the timestamps. The
  // lookup comes first because the guard needs the row's workspace.
  auto team_id = co_await db.scalar<std::string>("SELECT team_id FROM known_hosts WHERE id = ?", id);
  if (!team_id) throw AppError::not_found("known host");
  co_await db::require_writer(db, *team_id);
  co_await db.execute("UPDATE known_hosts SET is_deleted = 1, updated_at = ? WHERE id = ?", now_ms(), id);
}

Task<KnownHost> add_cert_authority(db::Handle& db, std::optional<std::string> team_id, std::string public_key,
                                   std::string patterns) {
  const std::string target = co_await db::resolve_workspace(db, std::move(team_id));
  co_await db::require_writer(db, target);

  std::string_view key_text = trim_unicode_space(public_key);
  std::string_view pattern_text = trim_unicode_space(patterns);
  if (key_text.starts_with(kAuthorityLine)) {
    // A pasted "@cert-authority *.example.com ssh-ed25519 AAAA" splits at the first space after
    // the marker: the patterns come before it, the key text after it.
    key_text = trim_unicode_space(key_text.substr(kAuthorityLine.size()));
    const SpaceAt space = find_unicode_space(key_text);
    if (space.pos == std::string_view::npos) {
      // A single word after the marker cannot be both patterns and key, so the key counts as empty
      // and is refused below.
      key_text = {};
    } else {
      // Patterns given separately win; those in the line are then skipped.
      if (pattern_text.empty()) pattern_text = key_text.substr(0, space.pos);
      key_text = trim_unicode_space(key_text.substr(space.pos + space.len));
    }
  }
  const std::string normalised = normalise_patterns(pattern_text);
  const PublicKeyText key = parse_public_key_text(key_text);
  if (key.is_certificate())
    throw AppError::validation("Not a valid SSH public key: a certificate is not an authority key");

  // Compares the normalised forms, so another key comment or other spacing finds the same row.
  // Pattern order still counts: "a,b" and "b,a" are two records.
  auto id = co_await db.scalar<std::string>(
      "SELECT id FROM known_hosts WHERE team_id = ? AND is_cert_authority = 1 AND is_deleted = 0"
      " AND host = ? AND public_key = ?",
      target, normalised, key.line);
  if (!id) {
    id = new_ulid_string();
    const std::int64_t now = now_ms();
    // The port column is 0 for authorities, whose ports can stand inside bracketed patterns
    // instead.
    co_await db.execute(
        "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, is_cert_authority,"
        " created_at, updated_at) VALUES (?, ?, ?, 0, ?, ?, ?, 1, ?, ?)",
        *id, target, normalised, key.key_type, key.line, key.fingerprint, now, now);
  }
  // Read back on both paths, so a repeated add returns the existing row with its first creation
  // time.
  const db::Row row =
      co_await db.run_query_one(db::statement(sql_with_columns("SELECT ", " FROM known_hosts WHERE id = ?"), *id));
  co_return read_known_host(row, KnownHostColumns(row));
}

}  // namespace spindlecrest
