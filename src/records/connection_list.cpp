// The connection list written straight from the statement's rows as JSON text: the same text as
// the records built as values and dumped, without a value per field on the way.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/app_error.hpp"
#include "core/seams.hpp"
#include "core/utf8.hpp"
#include "records/connection_columns.hpp"
#include "records/connections.hpp"

namespace spindlecrest {

using namespace std::string_view_literals;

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

// A row's values, each read once (the statement is this thread's alone).
class RowValues {
 public:
  explicit RowValues(sqlite3_stmt* st) : st_(st) {}

  std::string_view text(std::size_t i) const {
    sqlite3_value* v = value(i);
    if (sqlite3_value_type(v) != SQLITE_TEXT) throw Unusual{};
    auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return {p, static_cast<std::size_t>(sqlite3_value_bytes(v))};
  }
  void string(std::string& out, std::size_t i) const { append_string(out, text(i)); }
  void optional_string(std::string& out, std::size_t i) const {
    if (is_null(i)) {
      out += "null"sv;
    } else {
      string(out, i);
    }
  }
  std::int64_t integer(std::size_t i) const {
    sqlite3_value* v = value(i);
    if (sqlite3_value_type(v) != SQLITE_INTEGER) throw Unusual{};
    return sqlite3_value_int64(v);
  }
  void number(std::string& out, std::size_t i) const {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, integer(i));
    out.append(buf, end);
  }
  void optional_number(std::string& out, std::size_t i) const {
    if (is_null(i)) {
      out += "null"sv;
    } else {
      number(out, i);
    }
  }

 private:
  sqlite3_value* value(std::size_t i) const { return sqlite3_column_value(st_, static_cast<int>(i)); }
  bool is_null(std::size_t i) const { return sqlite3_column_type(st_, static_cast<int>(i)) == SQLITE_NULL; }
  sqlite3_stmt* st_;
};

// The stored forwards as the record shows them: unreadable text gives none.
void append_forwards(std::string& out, std::string_view stored) {
  if (stored == "[]") {
    out += "[]"sv;
    return;
  }
  Json forwards = Json::array();
  for (const auto& f : parse_port_forwards(stored)) forwards.push_back(Json(f));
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
  // The position of a named result column.
  std::size_t column(std::string_view name) const {
    const int n = sqlite3_column_count(st_.get());
    for (int i = 0; i < n; ++i) {
      if (name == sqlite3_column_name(st_.get(), i)) return static_cast<std::size_t>(i);
    }
    throw AppError::db("reading connections: no column named " + std::string(name));
  }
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

// Text kept for the length of one list, in blocks that never move, so views into it stay valid.
class Arena {
 public:
  std::string_view keep(std::string_view s) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < s.size()) {
      blocks_.emplace_back().reserve(std::max(kBlock, s.size()));
    }
    std::string& b = blocks_.back();
    const std::size_t at = b.size();
    b.append(s);
    return {b.data() + at, s.size()};
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 18;
  std::vector<std::string> blocks_;
};

// Text keys to small numbers (0, 1, 2... in the order first seen), open addressing.
class KeyNumbers {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t find(std::string_view key) const {
    if (slots_.empty()) return kNone;
    for (std::size_t at = hash(key) & mask();; at = (at + 1) & mask()) {
      const Slot& s = slots_[at];
      if (s.number == kNone || s.key == key) return s.number;
    }
  }
  std::uint32_t add(std::string_view key) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t at = hash(key) & mask();; at = (at + 1) & mask()) {
      Slot& s = slots_[at];
      if (s.number == kNone) {
        s = {arena_.keep(key), count_};
        return count_++;
      }
      if (s.key == key) return s.number;
    }
  }
  std::uint32_t size() const { return count_; }

 private:
  struct Slot {
    std::string_view key;
    std::uint32_t number = kNone;
  };
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  std::size_t mask() const { return slots_.size() - 1; }
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(1024, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.number == kNone) continue;
      std::size_t at = hash(s.key) & mask();
      while (slots_[at].number != kNone) at = (at + 1) & mask();
      slots_[at] = s;
    }
  }
  std::vector<Slot> slots_;
  std::uint32_t count_ = 0;
  Arena arena_;
};

// Each connection's live tag ids as the record's JSON array, in the order of the ids (the order
// the record's own statement gives them, from the link table's key).
class TagIds {
 public:
  explicit TagIds(db::Connection& conn) {
    std::vector<std::string> live;
    Statement tags(conn, "SELECT id FROM tags WHERE is_deleted = 0");
    for (RowValues c(tags.get()); tags.step();) live.emplace_back(c.text(0));
    std::sort(live.begin(), live.end());
    KeyNumbers places;  // a live tag's place in id order
    for (const auto& id : live) {
      places.add(id);
      std::string text;
      append_string(text, id);
      quoted_.push_back(std::move(text));
    }
    // (connection number, tag's place), grouped by connection below. A connection's links are
    // mostly stored together, so the last one's number is kept.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    std::string last;
    std::uint32_t last_number = KeyNumbers::kNone;
    Statement rows(conn, "SELECT connection_id, tag_id FROM connection_tags WHERE is_deleted = 0");
    for (RowValues c(rows.get()); rows.step();) {
      const std::uint32_t place = places.find(c.text(1));
      if (place == KeyNumbers::kNone) continue;
      const auto id = c.text(0);
      if (last_number == KeyNumbers::kNone || id != last) {
        last_number = connections_.add(id);
        last.assign(id);
      }
      links.emplace_back(last_number, place);
    }
    first_.assign(connections_.size() + 1, 0);
    for (const auto& l : links) ++first_[l.first + 1];
    for (std::size_t i = 1; i < first_.size(); ++i) first_[i] += first_[i - 1];
    tags_.resize(links.size());
    std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1);
    for (const auto& l : links) tags_[next[l.first]++] = l.second;
    for (std::size_t i = 0; i + 1 < first_.size(); ++i) {
      std::sort(tags_.begin() + first_[i], tags_.begin() + first_[i + 1]);
    }
  }

  void append(std::string& out, std::string_view connection_id) const {
    out += '[';
    const std::uint32_t n = connections_.find(connection_id);
    if (n != KeyNumbers::kNone) {
      for (std::uint32_t i = first_[n]; i < first_[n + 1]; ++i) {
        if (i > first_[n]) out += ',';
        out += quoted_[tags_[i]];
      }
    }
    out += ']';
  }

 private:
  std::vector<std::string> quoted_;  // each live tag id as a JSON string, in id order
  KeyNumbers connections_;
  std::vector<std::uint32_t> first_;  // connection number -> its first entry in tags_
  std::vector<std::uint32_t> tags_;   // places in quoted_, grouped by connection
};

void append_row(std::string& out, const RowValues& c, const ConnectionColumns& at, const TagIds& tags) {
  out += "{\"id\":"sv;
  c.string(out, at.id);
  out += ",\"teamId\":"sv;
  c.string(out, at.team_id);
  out += ",\"name\":"sv;
  c.string(out, at.name);
  out += ",\"host\":"sv;
  c.string(out, at.host);
  out += ",\"port\":"sv;
  c.number(out, at.port);
  out += ",\"username\":"sv;
  c.optional_string(out, at.username);
  out += ",\"credentialId\":"sv;
  c.optional_string(out, at.credential_id);
  out += ",\"jumpHostId\":"sv;
  c.optional_string(out, at.jump_host_id);
  out += ",\"notes\":"sv;
  c.string(out, at.notes);
  out += ",\"portForwards\":"sv;
  append_forwards(out, c.text(at.port_forwards));
  out += ",\"tagIds\":"sv;
  tags.append(out, c.text(at.id));
  out += ",\"isFavorite\":"sv;
  out += c.integer(at.is_favorite) != 0 ? "true"sv : "false"sv;
  out += ",\"lastConnectedAt\":"sv;
  c.optional_number(out, at.last_connected_at);
  out += ",\"connectCount\":"sv;
  c.number(out, at.connect_count);
  out += ",\"osId\":"sv;
  c.optional_string(out, at.os_id);
  out += ",\"osName\":"sv;
  c.optional_string(out, at.os_name);
  out += ",\"osOverride\":"sv;
  c.optional_string(out, at.os_override);
  out += ",\"createdAt\":"sv;
  c.number(out, at.created_at);
  out += ",\"updatedAt\":"sv;
  c.number(out, at.updated_at);
  out += '}';
}

// A name's place in SQLite's NOCASE order: bytes compared unsigned with ASCII letters folded to
// lower case, up to the first NUL; when those agree, the shorter name first.
struct NocaseKey {
  std::string_view folded;  // up to and with the first NUL
  std::size_t size;         // of the whole name

  static NocaseKey of(std::string_view name, std::string& folded) {
    folded.clear();
    for (char ch : name) {
      folded += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + ('a' - 'A')) : ch;
      if (ch == '\0') break;
    }
    return {folded, name.size()};
  }
  bool operator<(const NocaseKey& o) const {
    const int c = std::memcmp(folded.data(), o.folded.data(), std::min(folded.size(), o.folded.size()));
    return c != 0 ? c < 0 : size < o.size;
  }
};

// The fast form, or none when a row needs the checks of the slow one. The rows are read in the
// order the statement scans them and then put in name order by a stable sort, which is the order
// SQLite's own sort of the same rows gives, ties included.
std::optional<std::string> list_text_from_rows(db::Connection& conn, const std::optional<std::string>& team_id) {
  struct Listed {
    NocaseKey name;
    std::string_view text;  // both in `kept`
  };
  Arena kept;
  std::vector<Listed> listed;
  std::size_t size = 2;
  // Tags, links and rows from one moment: one read transaction, unless the caller holds one.
  const bool own_read = !conn.in_transaction();
  if (own_read) conn.execute_script("BEGIN");
  struct EndRead {
    db::Connection& conn;
    bool own;
    ~EndRead() {
      if (!own || !conn.in_transaction()) return;
      try {
        conn.execute_script("COMMIT");
      } catch (const AppError&) {
        // A read that cannot end cleanly is rolled back when the connection is handed out again.
      }
    }
  } end_read{conn, own_read};
  try {
    const TagIds tags(conn);
    SC_SEAM(connection_list_tags_read);
    Statement rows(conn, connection_rows_sql());
    if (team_id) {
      sqlite3_bind_text(rows.get(), 1, team_id->data(), static_cast<int>(team_id->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(rows.get(), 1);
    }
    const ConnectionColumns at(rows);
    const RowValues values(rows.get());
    std::string record, folded;
    while (rows.step()) {
      record.clear();
      append_row(record, values, at, tags);
      NocaseKey name = NocaseKey::of(values.text(at.name), folded);
      name.folded = kept.keep(name.folded);
      listed.push_back({name, kept.keep(record)});
      size += record.size() + 1;
    }
  } catch (const Unusual&) {
    return std::nullopt;
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) out += ',';
    out += listed[i].text;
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
  for (const auto& c : list) out.push_back(Json(c));
  co_return out.dump();
}

}  // namespace spindlecrest
