/*
 * Stores named queries in the smart_views table and converts them to and from JSON. Input passes
 * through one cleaning step before a write, and both create and update then read the row back, so
 * the caller gets what the table holds. The list is sorted by position, which callers may set
 * freely: positions need not be unique or without gaps, and no other view is moved to make room.
 */
#include "records/smart_views.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "forwards/forwards.hpp"

namespace spindlecrest {

namespace {

// Looks up the column indexes once, so that reading a long result does not search for the names in
// each row.
struct ViewColumns {
  explicit ViewColumns(const db::Row& r)
      : id(r.column("id")), name(r.column("name")), query(r.column("query")), position(r.column("position")) {}
  std::size_t id, name, query, position;
};

SmartView read_view(const db::Row& r, const ViewColumns& at) {
  return {r.get<std::string>(at.id), r.get<std::string>(at.name), r.get<std::string>(at.query),
          r.get<std::int64_t>(at.position)};
}

std::string required_text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw JsonShapeError(fmt::format("missing field `{}`", key));
  if (!it->is_string()) throw JsonShapeError(fmt::format("invalid type for `{}`, expected a string", key));
  return it->get<std::string>();
}

struct Cleaned {
  std::string name;
  std::string query;
};

// The name is checked after trimming, so one made of blanks is refused. An empty query is
// accepted.
Cleaned clean(const SmartViewInput& in) {
  Cleaned c{trimmed(in.name), trimmed(in.query)};
  if (c.name.empty()) throw AppError::validation("Smart view name is required");
  return c;
}

Task<SmartView> read_back(db::Handle& db, const std::string& id) {
  auto row = co_await db.query_opt("SELECT id, name, query, position FROM smart_views WHERE id = ?", id);
  if (!row) throw AppError::not_found("smart view");
  co_return read_view(*row, ViewColumns(*row));
}

}  // namespace

void to_json(Json& j, const SmartView& v) {
  j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["query"] = v.query;
  j["position"] = v.position;
}

// Replaces all three fields. position is reset first, so an input object used twice does not keep
// its earlier value when the key is missing or null.
void from_json(const Json& j, SmartViewInput& in) {
  if (!j.is_object()) throw JsonShapeError("invalid type, expected struct SmartViewInput with 3 elements");
  in.name = required_text(j, "name");
  in.query = required_text(j, "query");
  in.position.reset();
  if (auto it = j.find("position"); it != j.end() && !it->is_null()) {
    // Fractions are refused, even 1.0. A parsed non-negative number is held as unsigned, so
    // 9223372036854775808 would pass the integer test and then turn negative in the conversion;
    // the second condition refuses it.
    bool fits = it->is_number_integer() &&
                !(it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    if (!fits) throw JsonShapeError("invalid type for `position`, expected i64");
    in.position = it->get<std::int64_t>();
  }
}

Task<std::vector<SmartView>> list_smart_views(db::Handle& db) {
  // Views sharing a position appear in the order they were created.
  auto rows = co_await db.query("SELECT id, name, query, position FROM smart_views ORDER BY position, created_at");
  co_return db::read_rows<ViewColumns>(rows, read_view);
}

Task<SmartView> create_smart_view(db::Handle& db, SmartViewInput input) {
  auto c = clean(input);
  // Without a given position, an empty table yields 0, and stored positions 0 and 3 yield 4.
  std::int64_t position = 0;
  if (input.position) {
    position = *input.position;
  } else {
    // After the last view; a view already at the largest position is joined there (creation order
    // then decides), since one more would not be an integer.
    position = (co_await db.scalar<std::int64_t>(
                    "SELECT CASE WHEN MAX(position) IS NULL THEN 0 WHEN MAX(position) = 9223372036854775807 "
                    "THEN MAX(position) ELSE MAX(position) + 1 END FROM smart_views"))
                   .value_or(0);
  }
  auto id = new_ulid_string();
  co_await db.execute("INSERT INTO smart_views (id, name, query, position, created_at) VALUES (?, ?, ?, ?, ?)", id,
                      c.name, c.query, position, now_ms());
  co_return co_await read_back(db, id);
}

Task<SmartView> update_smart_view(db::Handle& db, std::string id, SmartViewInput input) {
  auto c = clean(input);
  // COALESCE keeps the stored position when the input has none.
  auto r =
      co_await db.execute("UPDATE smart_views SET name = ?, query = ?, position = COALESCE(?, position) WHERE id = ?",
                          c.name, c.query, input.position, id);
  // SQLite counts matched rows, so saving unchanged values still gives 1; 0 means that no row has
  // the id.
  if (r.changes == 0) throw AppError::not_found("smart view");
  co_return co_await read_back(db, id);
}

Task<void> delete_smart_view(db::Handle& db, std::string id) {
  co_await db.execute("DELETE FROM smart_views WHERE id = ?", id);
}

}  // namespace spindlecrest
