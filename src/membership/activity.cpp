/*
 * Runs one query that joins each logged operation to its author's user and member rows, then turns
 * the rows into feed entries. The filter picks the tail appended to the shared column list, so
 * every variant yields the same columns. For each row the signature is checked, the payload masked
 * and a readable label looked up through a cache that lives for that one read. list_activity is
 * the entry point that signs pending changes and bounds the limit before reading; read_activity
 * uses the limit it is given.
 */
#include "membership/activity.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "core/app_error.hpp"
#include "db/pool.hpp"
#include "oplog/hlc.hpp"
#include "oplog/op.hpp"
#include "oplog/store.hpp"
#include "state/after_change.hpp"
#include "state/app_state.hpp"

namespace spindlecrest::membership {

namespace {

// Why an operation does not count, read from the author's member row as this device holds it:
// removed (stamped after the removal, or after what the remover had seen of them), a Reader, not
// known as a member yet (it may count once the membership arrives), or else not allowed by role.
constexpr std::string_view kActivityColumns =
    "SELECT o.op_id, o.team_id, o.target_table, o.record_id, o.action, o.payload_json, o.hlc,"
    " o.author_user_id, o.author_device_id, o.signature, o.prev, u.display_name, u.ed25519_pubkey,"
    " CASE WHEN o.valid = 1 THEN NULL"
    " WHEN m.user_id IS NULL THEN 'pending'"
    " WHEN m.is_deleted = 1 AND (o.hlc > m.seen_through OR o.hlc > (SELECT MAX(d.hlc) FROM operations_log d"
    " WHERE d.team_id = o.team_id AND d.target_table = 'team_members' AND d.record_id = o.author_user_id"
    " AND d.action = 'DELETE')) THEN 'removed'"
    " WHEN m.role = 'READER' THEN 'reader'"
    " ELSE 'role' END AS not_kept"
    " FROM operations_log o LEFT JOIN users u ON u.user_id = o.author_user_id"
    " LEFT JOIN team_members m ON m.team_id = o.team_id AND m.user_id = o.author_user_id";

// Without a record: the hlc index gives the newest first. With one: the record's own operations
// and the tag links "<id>:<tag>", which sort in [id + ":", id + ";"). With a workspace: this
// device's own operations there that do not count.
constexpr std::string_view kAllSql = " ORDER BY o.hlc DESC LIMIT ?2";
// The upper bound works because ";" is the byte right after ":". For connection "c1" the range
// takes in "c1:t1" and "c1:t2" but not "c10:t1", since "0" sorts before ":".
constexpr std::string_view kRecordSql =
    " WHERE o.record_id = ?1"
    " OR (o.target_table = 'connection_tags' AND o.record_id >= ?1 || ':' AND o.record_id < ?1 || ';')"
    " ORDER BY o.hlc DESC LIMIT ?2";
// The device id is read inside the query. If that setting has no row, the comparison is with NULL
// and nothing is listed.
constexpr std::string_view kNotKeptSql =
    " WHERE o.team_id = ?1 AND o.valid = 0"
    " AND o.author_device_id = (SELECT value FROM app_settings WHERE key = 'identity.device_id')"
    " ORDER BY o.hlc DESC LIMIT ?2";

// The statement takes the record id as its one parameter and returns the label as its first
// column, which is what Labels::lookup reads.
struct LabelQuery {
  std::string_view table;
  std::string_view sql;
};

// A table missing here is labelled with the bare record id. A team_keys record id is the key
// version and the recipient joined by a colon, so "3:u1" finds version 3 for user u1. A
// team_members record id names only the user, so the row may come from any workspace that user is
// in.
constexpr LabelQuery kLabelQueries[] = {
    {"connections", "SELECT name FROM connections WHERE id = ?"},
    {"credentials", "SELECT name FROM credentials WHERE id = ?"},
    {"known_hosts",
     "SELECT CASE WHEN is_cert_authority = 1 THEN 'CA for ' || host"
     " WHEN port = 22 THEN host ELSE host || ':' || port END"
     " FROM known_hosts WHERE id = ?"},
    {"teams", "SELECT name FROM teams WHERE team_id = ?"},
    {"team_members", "SELECT display_name FROM team_members WHERE user_id = ? LIMIT 1"},
    {"tags", "SELECT CASE WHEN key = '' THEN value ELSE key || ':' || value END FROM tags WHERE id = ?"},
    {"team_keys",
     "SELECT 'Workspace key for ' || COALESCE(u.display_name, k.recipient_user_id)"
     " FROM team_keys k LEFT JOIN users u ON u.user_id = k.recipient_user_id"
     " WHERE k.key_version || ':' || k.recipient_user_id = ? LIMIT 1"},
};

struct MaskedField {
  std::string_view key;
  std::string_view replacement;
};

// Matched by exact name against the top-level fields of the payload. A new secret-bearing column
// has to be added here, because fields not listed are shown with their values.
constexpr MaskedField kMaskedFields[] = {
    {"encrypted_secret", "(encrypted)"},
    {"wrapped_key", "(encrypted)"},
    {"ed25519_pubkey", "(public key)"},
    {"x25519_pubkey", "(public key)"},
};

// Labels of one call; each record is looked up at most once.
class Labels {
 public:
  explicit Labels(db::Connection& c) : c_(c) {}

  // The table is part of the cache key, so equal ids in two tables keep separate labels. The
  // returned reference stays valid while this object lives: std::map does not move its nodes when
  // tag_link adds further entries through a nested call.
  const std::string& get(const std::string& table, const std::string& record_id) {
    auto key = std::make_pair(table, record_id);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    std::string label = table == "connection_tags" ? tag_link(record_id) : lookup(table, record_id);
    return cache_.emplace(std::move(key), std::move(label)).first->second;
  }

 private:
  // Splits at the first colon: "c1:t1" gives the label of connection c1, a middle dot and the
  // label of tag t1. Both halves go through get, so a connection with many tag links is looked up
  // once. Without a colon the whole id counts as the connection and the tag id is empty.
  std::string tag_link(const std::string& record_id) {
    auto colon = record_id.find(':');
    std::string connection = record_id.substr(0, colon);
    std::string tag = colon == std::string::npos ? std::string() : record_id.substr(colon + 1);
    return get("connections", connection) + " \xC2\xB7 " + get("tags", tag);
  }

  // Falls back to the record id in three cases: the table has no label query, the row is not
  // there, or the label column is NULL.
  std::string lookup(const std::string& table, const std::string& record_id) {
    auto query = std::find_if(std::begin(kLabelQueries), std::end(kLabelQueries),
                              [&](const LabelQuery& q) { return q.table == table; });
    if (query == std::end(kLabelQueries)) return record_id;
    auto rows = c_.query(query->sql, record_id);
    if (rows.empty()) return record_id;
    auto text = rows[0].get<std::optional<std::string>>(0);
    return text ? *text : record_id;
  }

  db::Connection& c_;
  std::map<std::pair<std::string, std::string>, std::string> cache_;
};

// An unreadable clock becomes 0, so one bad row does not fail the whole feed.
std::int64_t hlc_ms(const std::string& text) {
  try {
    return static_cast<std::int64_t>(oplog::parse_hlc(text).ms);
  } catch (const AppError&) {
    return 0;
  }
}

}  // namespace

// An absent author name or reason is written as null, so every entry has the same set of keys.
void to_json(Json& j, const ActivityEntry& e) {
  j = Json::object();
  j["opId"] = e.op_id;
  j["teamId"] = e.team_id;
  j["targetTable"] = e.target_table;
  j["recordId"] = e.record_id;
  j["action"] = e.action;
  j["label"] = e.label;
  j["changes"] = e.changes;
  j["time"] = e.time;
  j["authorName"] = e.author_name ? Json(*e.author_name) : Json(nullptr);
  j["authorUserId"] = e.author_user_id;
  j["authorDeviceId"] = e.author_device_id;
  j["verified"] = e.verified;
  j["notKept"] = e.not_kept ? Json(*e.not_kept) : Json(nullptr);
}

// Text that does not parse gives the same empty object as a payload that is not an object, so the
// entry is still listed, only without changes.
Json masked_changes(const std::string& payload_json) {
  Json payload;
  try {
    payload = parse_json(payload_json);
  } catch (const AppError&) {
    return Json::object();
  }
  if (!payload.is_object()) return Json::object();
  // The map puts the keys in byte order before they are copied to the result.
  std::map<std::string, Json> sorted;
  for (auto& [key, value] : payload.items()) sorted[key] = std::move(value);
  Json out = Json::object();
  for (auto& [key, value] : sorted) {
    auto mask = std::find_if(std::begin(kMaskedFields), std::end(kMaskedFields),
                             [&name = key](const MaskedField& m) { return m.key == name; });
    // A null stays null even in a masked field, so the feed can tell a cleared secret from one
    // that was set.
    if (mask != std::end(kMaskedFields) && !value.is_null()) {
      out[key] = std::string(mask->replacement);
    } else {
      out[key] = std::move(value);
    }
  }
  return out;
}

// The lower bound matters beyond 0: SQLite reads a negative LIMIT as no limit, so -1 has to become
// 1. A request for 5000 gives 1000.
std::int64_t activity_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kActivityDefaultLimit;
  return std::clamp<std::int64_t>(*limit, 1, kActivityMaxLimit);
}

std::vector<ActivityEntry> read_activity(db::Connection& c, const ActivityFilter& filter, std::int64_t limit) {
  std::string sql(kActivityColumns);
  // When both filters are set, not_kept_in wins here and in the choice of the tail below; the two
  // lines must keep the same precedence or the key would be bound to the wrong query.
  const auto& key = filter.not_kept_in ? filter.not_kept_in : filter.record_id;
  sql += filter.not_kept_in ? kNotKeptSql : filter.record_id ? kRecordSql : kAllSql;
  // Each tail numbers its limit ?2, so the same two arguments fit all of them. The unfiltered tail
  // does not use ?1, and the key is empty then.
  auto rows = c.query(sql, key, limit);
  Labels labels(c);
  std::vector<ActivityEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto op = oplog::read_op(row);
    auto key = row.get<std::optional<db::Blob>>("ed25519_pubkey");
    ActivityEntry e;
    // An author without a users row has no key through the LEFT JOIN, so the operation is listed
    // as not verified instead of being dropped. This key is the author's public key, not the
    // filter key of the outer scope.
    e.verified = key && oplog::verify_op(op, *key);
    e.changes = masked_changes(op.payload_json);
    e.label = labels.get(op.target_table, op.record_id);
    e.time = hlc_ms(op.hlc);
    e.author_name = row.get<std::optional<std::string>>("display_name");
    e.not_kept = row.get<std::optional<std::string>>("not_kept");
    // The moves come last because the signature check, masking, label and time above all read op
    // while it is still whole.
    e.op_id = std::move(op.op_id);
    e.team_id = std::move(op.team_id);
    e.target_table = std::move(op.target_table);
    e.record_id = std::move(op.record_id);
    e.action = std::move(op.action);
    e.author_user_id = std::move(op.author_user_id);
    e.author_device_id = std::move(op.author_device_id);
    out.push_back(std::move(e));
  }
  return out;
}

Task<std::vector<ActivityEntry>> list_activity(AppState& state, ActivityFilter filter,
                                               std::optional<std::int64_t> limit) {
  co_await sign_pending_changes(state);
  const std::int64_t n = activity_limit(limit);
  // Capturing filter by reference works across the suspension because the by-value parameter lives
  // in the coroutine frame until the read has finished.
  auto read = [&filter, n](db::Connection& c) { return read_activity(c, filter, n); };
  co_return co_await state.db->with(read);
}

}  // namespace spindlecrest::membership
