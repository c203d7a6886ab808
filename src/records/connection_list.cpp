// The connection list written straight from the statement's rows as JSON text: the same text as
// the records built as values and dumped, without a value per field on the way.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/app_error.hpp"
#include "core/utf8.hpp"
#include "records/connections.hpp"

namespace spindlecrest {

namespace {

// Why the fast form gives up on a row; the caller then builds the list as values, which reads
// every field with its checks and errors.
struct Unusual {};

// `s` as a JSON string, escaped as the JSON library escapes it; ill-formed UTF-8 is Unusual.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  const std::size_t n = s.size();
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < n;) {
    auto u = static_cast<unsigned char>(s[i]);
    if (u >= 0x80) {
      std::size_t len = utf8_sequence_length(s.substr(i));
      if (len == 0) throw Unusual{};
      i += len;
      continue;
    }
    if (u >= 0x20 && u != '"' && u != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + plain, i - plain);
    plain = ++i;
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        out += buf;
      }
    }
  }
  out.append(s.data() + plain, n - plain);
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

// One statement run on the raw connection; a failure is the list's read error.
class Statement {
 public:
  Statement(db::Connection& conn, const std::string& sql) : conn_(conn) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn.raw(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
      fail();
    }
    st_.reset(raw);
  }
  sqlite3_stmt* get() const { return st_.get(); }
  // False once the rows are done.
  bool step() {
    int rc = sqlite3_step(st_.get());
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) fail();
    return true;
  }

 private:
  [[noreturn]] void fail() { throw AppError::db(std::string("reading connections: ") + sqlite3_errmsg(conn_.raw())); }
  struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
  };
  db::Connection& conn_;
  std::unique_ptr<sqlite3_stmt, Finalize> st_;
};

// Each connection's live tag ids as the record's JSON array, in the order of the ids (the order
// the record's own statement gives them, from the link table's key).
class TagIds {
 public:
  explicit TagIds(db::Connection& conn) {
    Statement tags(conn, "SELECT id FROM tags WHERE is_deleted = 0");
    for (Columns c(tags.get()); tags.step();) live_.emplace_back(c.text(0));
    std::sort(live_.begin(), live_.end());
    std::unordered_map<std::string, std::vector<std::string_view>> ids;
    Statement links(conn, "SELECT connection_id, tag_id FROM connection_tags WHERE is_deleted = 0");
    for (Columns c(links.get()); links.step();) {
      auto tag = c.text(1);
      auto at = std::lower_bound(live_.begin(), live_.end(), tag);
      if (at == live_.end() || *at != tag) continue;
      key_.assign(c.text(0));
      ids[key_].push_back(*at);
    }
    text_.reserve(ids.size());
    for (auto& [connection, list] : ids) {
      std::sort(list.begin(), list.end());
      std::string text = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ',';
        append_string(text, list[i]);
      }
      text += ']';
      text_.emplace(connection, std::move(text));
    }
  }

  void append(std::string& out, std::string_view connection_id) {
    key_.assign(connection_id);
    auto it = text_.find(key_);
    out += it != text_.end() ? std::string_view(it->second) : std::string_view("[]");
  }

 private:
  std::vector<std::string> live_;
  std::unordered_map<std::string, std::string> text_;
  std::string key_;  // reused for lookups
};

// Column order: connection_rows_sql().
void append_row(std::string& out, const Columns& c, TagIds& tags) {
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
  tags.append(out, c.text(0));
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

// SQLite's NOCASE order: ASCII letters folded to lower case and bytes compared unsigned up to the
// first NUL, then the shorter text first.
bool nocase_less(std::string_view a, std::string_view b) {
  auto fold = [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
  };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = fold(a[i]);
    const auto y = fold(b[i]);
    if (x != y) return x < y;
    if (x == 0) break;
  }
  return a.size() < b.size();
}

// The fast form, or none when a row needs the checks of the slow one. The rows are read in the
// order the statement scans them and then put in name order by a stable sort, which is the order
// SQLite's own sort of the same rows gives, ties included.
std::optional<std::string> list_text_from_rows(db::Connection& conn, const std::optional<std::string>& team_id) {
  struct Listed {
    std::string name;
    std::size_t begin, end;  // the record's text in `records`
  };
  std::string records;
  std::vector<Listed> listed;
  try {
    TagIds tags(conn);
    Statement rows(conn, connection_rows_sql());
    if (team_id) {
      sqlite3_bind_text(rows.get(), 1, team_id->data(), static_cast<int>(team_id->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(rows.get(), 1);
    }
    Columns columns(rows.get());
    while (rows.step()) {
      const std::size_t begin = records.size();
      append_row(records, columns, tags);
      listed.push_back({std::string(columns.text(2)), begin, records.size()});
    }
  } catch (const Unusual&) {
    return std::nullopt;
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return nocase_less(a.name, b.name); });
  std::string out;
  out.reserve(records.size() + listed.size() + 2);
  out += '[';
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) out += ',';
    out.append(records, listed[i].begin, listed[i].end - listed[i].begin);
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
