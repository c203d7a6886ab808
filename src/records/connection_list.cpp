// The connection list written straight from the statement's rows as JSON text: the same text as
// the records built as values and dumped, without a value per field on the way.
#include <sqlite3.h>

#include <cstdio>
#include <memory>

#include "core/app_error.hpp"
#include "core/utf8.hpp"
#include "records/connections.hpp"

namespace spindlecrest {

namespace {

// Why the fast form gives up on a row; the caller then builds the list as values, which reads
// every field with its checks and errors.
struct Unusual {};

// `s` as a JSON string, escaped as the JSON library escapes it.
void append_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) throw Unusual{};
  out += '"';
  for (char ch : s) {
    auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

class Columns {
 public:
  explicit Columns(sqlite3_stmt* st) : st_(st) {}

  std::string_view text(int i) const {
    if (sqlite3_column_type(st_, i) != SQLITE_TEXT) throw Unusual{};
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))};
  }
  void string(std::string& out, int i) const { append_string(out, text(i)); }
  void optional_string(std::string& out, int i) const {
    if (sqlite3_column_type(st_, i) == SQLITE_NULL) {
      out += "null";
    } else {
      string(out, i);
    }
  }
  std::int64_t integer(int i) const {
    if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) throw Unusual{};
    return sqlite3_column_int64(st_, i);
  }
  void number(std::string& out, int i) const { out += std::to_string(integer(i)); }
  void optional_number(std::string& out, int i) const {
    if (sqlite3_column_type(st_, i) == SQLITE_NULL) {
      out += "null";
    } else {
      number(out, i);
    }
  }

 private:
  sqlite3_stmt* st_;
};

// The stored forwards as the record shows them: unreadable text gives none.
void append_forwards(std::string& out, std::string_view stored) {
  if (stored == "[]") {
    out += "[]";
    return;
  }
  Json forwards = Json::array();
  for (const auto& f : parse_port_forwards(stored)) forwards.push_back(port_forward_to_json(f));
  out += forwards.dump();
}

// The tag ids as SQLite's json_group_array wrote them. Plain quoted ids with no escapes are
// already the text the JSON library would write; anything else is left to the slow form.
void append_tag_ids(std::string& out, std::string_view ids) {
  if (ids.size() < 2 || ids.front() != '[' || ids.back() != ']') throw Unusual{};
  std::size_t i = 1;
  while (i + 1 < ids.size()) {
    if (ids[i] != '"') throw Unusual{};
    auto end = ids.find('"', i + 1);
    if (end == std::string_view::npos || ids.substr(i, end - i).find('\\') != std::string_view::npos) throw Unusual{};
    i = end + 1;
    if (i + 1 < ids.size()) {
      if (ids[i] != ',') throw Unusual{};
      ++i;
    }
  }
  if (!is_valid_utf8(ids)) throw Unusual{};
  out += ids;
}

// Column order: connection_list_sql().
void append_row(std::string& out, const Columns& c) {
  out += "{\"id\":";
  c.string(out, 0);
  out += ",\"teamId\":";
  c.string(out, 1);
  out += ",\"name\":";
  c.string(out, 2);
  out += ",\"host\":";
  c.string(out, 3);
  out += ",\"port\":";
  c.number(out, 4);
  out += ",\"username\":";
  c.optional_string(out, 5);
  out += ",\"credentialId\":";
  c.optional_string(out, 6);
  out += ",\"jumpHostId\":";
  c.optional_string(out, 7);
  out += ",\"notes\":";
  c.string(out, 8);
  out += ",\"portForwards\":";
  append_forwards(out, c.text(9));
  out += ",\"tagIds\":";
  append_tag_ids(out, c.text(18));
  out += ",\"isFavorite\":";
  out += c.integer(12) != 0 ? "true" : "false";
  out += ",\"lastConnectedAt\":";
  c.optional_number(out, 13);
  out += ",\"connectCount\":";
  c.number(out, 14);
  out += ",\"osId\":";
  c.optional_string(out, 15);
  out += ",\"osName\":";
  c.optional_string(out, 16);
  out += ",\"osOverride\":";
  c.optional_string(out, 17);
  out += ",\"createdAt\":";
  c.number(out, 10);
  out += ",\"updatedAt\":";
  c.number(out, 11);
  out += '}';
}

// The fast form, or none when a row needs the checks of the slow one.
std::optional<std::string> list_text_from_rows(db::Connection& conn, const std::optional<std::string>& team_id) {
  std::string sql = connection_list_sql();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    throw AppError::db(std::string("reading connections: ") + sqlite3_errmsg(conn.raw()));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  if (team_id) {
    sqlite3_bind_text(raw, 1, team_id->data(), static_cast<int>(team_id->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(raw, 1);
  }
  std::string out = "[";
  Columns columns(raw);
  try {
    for (bool first = true;; first = false) {
      int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw AppError::db(std::string("reading connections: ") + sqlite3_errmsg(conn.raw()));
      if (!first) out += ',';
      append_row(out, columns);
    }
  } catch (const Unusual&) {
    return std::nullopt;
  }
  out += ']';
  return out;
}

}  // namespace

Task<std::string> list_connections_text(db::Handle& db, std::optional<std::string> team_id) {
  auto read = [&](db::Connection& c) { return list_text_from_rows(c, team_id); };
  std::optional<std::string> text = co_await db.with(std::move(read));
  if (text) co_return std::move(*text);
  std::vector<Connection> list = co_await query_connections(db, team_id);
  Json out = Json::array();
  for (const auto& c : list) out.push_back(connection_to_json(c));
  co_return out.dump();
}

}  // namespace spindlecrest
