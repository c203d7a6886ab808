/*
 * Builds the pieces of SQL text that turn a row of a synced table into its outbox image, its
 * record id or a column list. Constant column tables drive three renderers, and
 * expand_outbox_tokens calls them for the tokens it meets in a migration's text. The migration
 * version is passed down to the renderers that list columns, so that columns added later stay out
 * of older texts. Nothing here touches a database; strings go in and strings come out.
 */
#include "db/outbox.hpp"

#include <array>
#include <stdexcept>

namespace spindlecrest::db {

namespace {

using E = ImageEncoding;

// Order counts in these arrays: it becomes the key order of the image and part of the expanded
// migration text. Reordering, or adding a column without `since`, changes that text and so the
// checksum of a migration already applied.
constexpr std::array<ImageColumn, 7> kTeams{
    {{"name"}, {"description"}, {"is_personal"}, {"key_version"}, {"created_by"}, {"created_at"}, {"is_deleted"}}};
constexpr std::array<ImageColumn, 9> kCredentials{{{"name"},
                                                   {"cred_type"},
                                                   {"username"},
                                                   {"encrypted_secret", E::NullableHex},
                                                   {"public_key"},
                                                   {"fingerprint"},
                                                   {"has_passphrase"},
                                                   {"created_at"},
                                                   {"is_deleted"}}};
constexpr std::array<ImageColumn, 10> kConnections{{{"name"},
                                                    {"host"},
                                                    {"port"},
                                                    {"username"},
                                                    {"credential_id"},
                                                    {"jump_host_id"},
                                                    {"notes"},
                                                    {"port_forwards"},
                                                    {"created_at"},
                                                    {"is_deleted"}}};
constexpr std::array<ImageColumn, 5> kTags{{{"key"}, {"value"}, {"color"}, {"created_at"}, {"is_deleted"}}};
constexpr std::array<ImageColumn, 3> kConnectionTags{{{"connection_id"}, {"tag_id"}, {"is_deleted"}}};
constexpr std::array<ImageColumn, 8> kKnownHosts{{{"host"},
                                                  {"port"},
                                                  {"key_type"},
                                                  {"public_key"},
                                                  {"fingerprint"},
                                                  {"is_cert_authority"},
                                                  {"created_at"},
                                                  {"is_deleted"}}};
// The last two columns appear from versions 13 and 17 on: version 12 renders seven columns,
// version 13 eight and version 17 nine.
constexpr std::array<ImageColumn, 9> kTeamMembers{{{"display_name"},
                                                   {"role"},
                                                   {"ed25519_pubkey", E::Hex},
                                                   {"x25519_pubkey", E::Hex},
                                                   {"added_by"},
                                                   {"created_at"},
                                                   {"is_deleted"},
                                                   {"seen_through", E::Plain, 13},
                                                   {"heads", E::Plain, 17}}};
// Unlike the other seven tables, this one has no is_deleted column in its image.
constexpr std::array<ImageColumn, 5> kTeamKeys{
    {{"key_version"}, {"recipient_user_id"}, {"wrapped_key", E::Hex}, {"created_by"}, {"created_at"}}};

// The entries are spans over the arrays above, which live as long as the program, so pointers and
// spans handed out from here stay valid.
const std::array<OutboxTable, 8> kTables{{
    {"teams", kTeams},
    {"credentials", kCredentials},
    {"connections", kConnections},
    {"tags", kTags},
    {"connection_tags", kConnectionTags},
    {"known_hosts", kKnownHosts},
    {"team_members", kTeamMembers},
    {"team_keys", kTeamKeys},
}};

// For NEW and key this gives NEW."key". Neither part is escaped, so both must be plain
// identifiers.
std::string column_ref(std::string_view alias, std::string_view column) {
  std::string out(alias);
  out += ".\"";
  out += column;
  out += '"';
  return out;
}

const OutboxTable& require_table(std::string_view name) {
  const OutboxTable* t = find_outbox_table(name);
  if (t == nullptr) throw std::invalid_argument("no synced table " + std::string(name));
  return *t;
}

}  // namespace

std::span<const OutboxTable> outbox_tables() { return kTables; }

// The match is exact and case-sensitive; an unknown name gives null, which require_table turns
// into an exception.
const OutboxTable* find_outbox_table(std::string_view name) {
  for (const auto& t : kTables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// For connection_tags and NEW the result is json_object('connection_id', NEW."connection_id",
// 'tag_id', NEW."tag_id", 'is_deleted', NEW."is_deleted"). Blobs go through hex because
// json_object raises an error on a BLOB argument.
std::string image_sql(const OutboxTable& table, std::string_view alias, std::int64_t version) {
  std::string out = "json_object(";
  bool first = true;
  for (const auto& c : table.columns) {
    if (c.since > version) continue;
    if (!first) out += ", ";
    first = false;
    out += '\'';
    out += c.name;
    out += "', ";
    std::string ref = column_ref(alias, c.name);
    switch (c.encoding) {
      case E::Plain: out += ref; break;
      case E::Hex: out += "hex(" + ref + ")"; break;
      // hex(NULL) is the empty text, which would read as a present value.
      case E::NullableHex: out += "CASE WHEN " + ref + " IS NULL THEN NULL ELSE hex(" + ref + ") END"; break;
    }
  }
  out += ')';
  return out;
}

// The image of most tables lacks the row's key, so the id is rendered separately. Two-part keys
// are joined with a colon: key version 3 and recipient abc give 3:abc. A table that has no id
// column needs a branch of its own here.
std::string record_id_sql(const OutboxTable& table, std::string_view alias) {
  if (table.name == "teams") return column_ref(alias, "team_id");
  if (table.name == "connection_tags") {
    return column_ref(alias, "connection_id") + " || ':' || " + column_ref(alias, "tag_id");
  }
  if (table.name == "team_members") return column_ref(alias, "user_id");
  if (table.name == "team_keys") {
    return column_ref(alias, "key_version") + " || ':' || " + column_ref(alias, "recipient_user_id");
  }
  return column_ref(alias, "id");
}

// The names carry no alias because an UPDATE OF list takes bare column names.
std::string columns_sql(const OutboxTable& table, std::int64_t version) {
  std::string out;
  for (const auto& c : table.columns) {
    if (c.since > version) continue;
    if (!out.empty()) out += ", ";
    out += '"';
    out += c.name;
    out += '"';
  }
  return out;
}

// Makes one pass from left to right and does not scan inserted text again. For example,
// {{columns:connection_tags}} becomes "connection_id", "tag_id", "is_deleted". A bad token throws,
// so the caller never receives a half-expanded text.
std::string expand_outbox_tokens(std::string_view text, std::int64_t version) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    // The search starts at the opening braces, so a stray closing pair before them is copied as
    // ordinary text.
    std::size_t close = text.find("}}", open);
    if (close == std::string_view::npos) throw std::invalid_argument("unterminated token in a migration");
    out.append(text.substr(pos, open - pos));
    std::string_view token = text.substr(open + 2, close - open - 2);
    std::size_t c1 = token.find(':');
    if (c1 == std::string_view::npos) throw std::invalid_argument("malformed token " + std::string(token));
    std::string_view kind = token.substr(0, c1);
    std::string_view rest = token.substr(c1 + 1);
    if (kind == "columns") {
      // Everything after the first colon is taken as the table name, so columns:tags:NEW fails as
      // an unknown table.
      out += columns_sql(require_table(rest), version);
    } else {
      std::size_t c2 = rest.find(':');
      if (c2 == std::string_view::npos) throw std::invalid_argument("malformed token " + std::string(token));
      const auto& table = require_table(rest.substr(0, c2));
      std::string_view alias = rest.substr(c2 + 1);
      if (kind == "image") {
        out += image_sql(table, alias, version);
      } else if (kind == "record_id") {
        out += record_id_sql(table, alias);
      } else {
        // The table is looked up before the kind is judged, so a token with both wrong reports the
        // table.
        throw std::invalid_argument("unknown token " + std::string(token));
      }
    }
    pos = close + 2;
  }
}

}  // namespace spindlecrest::db
