/*
 * Keeps the tags of a workspace and their links to connections. A tag's identity is its trimmed
 * key and value within one workspace. Tags and links are marked deleted instead of being removed,
 * which lets a later create or link bring the old row back. Functions that take a pool check the
 * writer's right and run their own transaction, whereas the link and merge helpers work on a
 * handle and leave both to the caller. Renaming a key builds on these: it merges into an existing
 * namesake or edits the tag.
 */
#include "records/tags.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "db/teams.hpp"
#include "forwards/forwards.hpp"
#include "records/connections.hpp"

namespace spindlecrest {

namespace {

constexpr const char* kSpaceMessage = "Tags cannot contain spaces, commas, or extra colons";

// Applies to key and value alike. tag_label joins them with a colon, so a colon inside either
// would blur the border: "a:b" with "c" and "a" with "b:c" would both read a:b:c.
bool has_space_comma_colon(std::string_view s) {
  return has_unicode_space(s) || s.find(',') != std::string_view::npos || s.find(':') != std::string_view::npos;
}

// Reads by column name, so a statement whose rows come here has to return all five columns,
// including through RETURNING.
Tag read_tag(const db::Row& r) {
  return {r.get<std::string>("id"), r.get<std::string>("team_id"), r.get<std::string>("key"),
          r.get<std::string>("value"), r.get<std::optional<std::string>>("color")};
}

std::optional<std::string> opt_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw JsonShapeError(fmt::format("invalid type for `{}`, expected a string", key));
  return it->get<std::string>();
}

// Both names arrive trimmed. An empty new key passes, which turns env:prod into the plain tag
// prod.
void check_key_rename(const std::string& from, const std::string& to) {
  if (from.empty()) throw AppError::validation("Only key:value tags have a key to rename");
  if (has_space_comma_colon(to)) throw AppError::validation("Tag keys cannot contain spaces, commas, or colons");
}

}  // namespace

void to_json(Json& j, const Tag& t) {
  j = Json::object();
  j["id"] = t.id;
  j["teamId"] = t.team_id;
  j["key"] = t.key;
  j["value"] = t.value;
  j["color"] = t.color ? Json(*t.color) : Json(nullptr);
}

void from_json(const Json& j, TagInput& in) {
  if (!j.is_object()) throw JsonShapeError("invalid type, expected struct TagInput with 4 elements");
  in = TagInput{};
  in.team_id = opt_string(j, "teamId");
  // A missing key leaves the empty string of a plain tag, but an explicit null is refused here,
  // unlike for teamId and color.
  if (auto it = j.find("key"); it != j.end()) {
    if (!it->is_string()) throw JsonShapeError("invalid type for `key`, expected a string");
    in.key = it->get<std::string>();
  }
  auto value = j.find("value");
  if (value == j.end()) throw JsonShapeError("missing field `value`");
  if (!value->is_string()) throw JsonShapeError("invalid type for `value`, expected a string");
  in.value = value->get<std::string>();
  in.color = opt_string(j, "color");
}

// Trimming comes first, so " web " is stored as "web", while "web 1" is refused for the space
// inside it.
TagName validate_tag_input(const TagInput& in) {
  TagName n{trimmed(in.key), trimmed(in.value)};
  if (n.value.empty()) throw AppError::validation("Tag value is required");
  if (has_space_comma_colon(n.key) || has_space_comma_colon(n.value)) throw AppError::validation(kSpaceMessage);
  return n;
}

std::string tag_label(std::string_view key, std::string_view value) {
  return key.empty() ? std::string(value) : fmt::format("{}:{}", key, value);
}

Task<std::vector<Tag>> query_tags(db::Handle& db, std::optional<std::string> team_id) {
  // The numbered parameter ?1 stands in both places for the single bound value; when it is null,
  // the first test is true for every row and all workspaces are returned.
  auto rows = co_await db.query(
      "SELECT id, team_id, key, value, color FROM tags WHERE is_deleted = 0 AND (?1 IS NULL OR team_id = ?1) "
      "ORDER BY key COLLATE NOCASE, value COLLATE NOCASE",
      team_id);
  std::vector<Tag> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(read_tag(r));
  co_return out;
}

Task<std::string> team_of_tag(db::Handle& db, std::string id) {
  auto team = co_await db.scalar<std::string>("SELECT team_id FROM tags WHERE id = ?", id);
  if (!team) throw AppError::not_found("tag");
  co_return *team;
}

Task<Tag> create_or_revive_tag_tx(db::Handle& tx, const TagInput& input) {
  auto name = validate_tag_input(input);
  auto team = co_await db::resolve_workspace(tx, input.team_id);
  co_await db::require_writer(tx, team);
  auto now = now_ms();
  // Sorting by is_deleted puts a live row (0) ahead of deleted ones (1), whatever their ids; the
  // smallest id then decides among equals.
  auto found = co_await tx.scalar<std::string>(
      "SELECT id FROM tags WHERE team_id = ? AND key = ? AND value = ? ORDER BY is_deleted, id LIMIT 1", team, name.key,
      name.value);
  std::optional<db::Row> row;
  if (found) {
    // Serves a live and a deleted namesake alike. A colour in the input replaces the stored one;
    // without it COALESCE keeps the old colour.
    row = co_await tx.query_one(
        "UPDATE tags SET is_deleted = 0, updated_at = ?, color = COALESCE(?, color) WHERE id = ? "
        "RETURNING id, team_id, key, value, color",
        now, input.color, *found);
  } else {
    row = co_await tx.query_one(
        "INSERT INTO tags (id, team_id, key, value, color, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "RETURNING id, team_id, key, value, color",
        new_ulid_string(), team, name.key, name.value, input.color, now, now);
  }
  co_return read_tag(*row);
}

Task<Tag> create_or_revive_tag(db::Pool& pool, TagInput input) {
  // Immediate takes the write lock before the lookup, so no other writer can add the same name
  // between the SELECT and the INSERT.
  auto tx = co_await pool.begin(db::TxMode::Immediate);
  Tag tag = co_await create_or_revive_tag_tx(tx, input);
  co_await tx.commit();
  co_return tag;
}

// The workspace comes from the stored tag; input.team_id is not read, so an edit cannot move a tag
// elsewhere.
Task<Tag> edit_tag(db::Pool& pool, std::string id, TagInput input) {
  auto name = validate_tag_input(input);
  auto team = co_await team_of_tag(pool, id);
  co_await db::require_writer(pool, team);
  auto tx = co_await pool.begin(db::TxMode::Immediate);
  // self supplies the workspace and other looks for the name within it. Leaving out the tag's own
  // id allows a change of colour under an unchanged name.
  auto clash = co_await tx.query_opt(
      "SELECT other.id FROM tags AS self JOIN tags AS other ON other.team_id = self.team_id AND other.id != self.id "
      "WHERE self.id = ? AND other.is_deleted = 0 AND other.key = ? AND other.value = ? LIMIT 1",
      id, name.key, name.value);
  if (clash) {
    throw AppError::validation(fmt::format("A tag named \"{}\" already exists", tag_label(name.key, name.value)));
  }
  // The colour is written as given, so an input without one clears it, unlike in
  // create_or_revive_tag_tx. A deleted tag passes team_of_tag but matches no row here, which leads
  // to the not-found error.
  auto row = co_await tx.query_opt(
      "UPDATE tags SET key = ?, value = ?, color = ?, updated_at = ? WHERE id = ? AND is_deleted = 0 "
      "RETURNING id, team_id, key, value, color",
      name.key, name.value, input.color, now_ms(), id);
  if (!row) throw AppError::not_found("tag");
  Tag tag = read_tag(*row);
  co_await tx.commit();
  co_return tag;
}

Task<void> delete_tag(db::Pool& pool, std::string id) {
  auto team = co_await team_of_tag(pool, id);
  co_await db::require_writer(pool, team);
  auto now = now_ms();
  auto tx = co_await pool.begin();
  co_await tx.execute("UPDATE tags SET is_deleted = 1, updated_at = ? WHERE id = ?", now, id);
  // Links that were already deleted are left out, so they keep the time of their own removal.
  co_await tx.execute("UPDATE connection_tags SET is_deleted = 1, updated_at = ? WHERE tag_id = ? AND is_deleted = 0",
                      now, id);
  co_await tx.commit();
}

namespace {

// Parameters: connection id, now, tag id, team id.
constexpr std::string_view kLinkTag =
    "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at, is_deleted) "
    "SELECT ?, id, team_id, ?, 0 FROM tags WHERE id = ? AND team_id = ? AND is_deleted = 0 "
    "ON CONFLICT (connection_id, tag_id) DO UPDATE SET is_deleted = 0, updated_at = excluded.updated_at";
// Parameters: now, connection id, tag id.
constexpr std::string_view kUnlinkTag =
    "UPDATE connection_tags SET is_deleted = 1, updated_at = ? WHERE connection_id = ? AND tag_id = ? "
    "AND is_deleted = 0";

}  // namespace

// The row to insert is selected from tags, so a tag that is deleted, unknown or in another
// workspace selects nothing and writes nothing. An existing link, live or deleted, is updated in
// place through the conflict clause, which keeps one row per connection and tag.
Task<void> link_tag(db::Handle& tx, const std::string& connection_id, const std::string& team_id,
                    const std::string& tag_id, std::int64_t now) {
  co_await tx.execute(kLinkTag, connection_id, now, tag_id, team_id);
}

Task<void> unlink_tag(db::Handle& tx, const std::string& connection_id, const std::string& tag_id, std::int64_t now) {
  // The time is bound first here, whereas kLinkTag takes it second. A link that is absent or
  // already deleted matches no row and keeps its time.
  co_await tx.execute(kUnlinkTag, now, connection_id, tag_id);
}

Task<void> merge_tag_into(db::Handle& tx, const std::string& team_id, const std::string& target_id,
                          const std::vector<std::string>& source_ids, std::int64_t now) {
  static constexpr std::string_view kLive = "SELECT id FROM tags WHERE id = ? AND team_id = ? AND is_deleted = 0";
  if (!co_await tx.query_opt(kLive, target_id, team_id)) throw AppError::not_found("tag");
  for (const auto& source : source_ids) {
    if (source == target_id) continue;
    // Also covers an id listed twice: the first pass deletes the tag, so the second finds it no
    // longer live.
    if (!co_await tx.query_opt(kLive, source, team_id)) continue;
    auto links =
        co_await tx.query("SELECT connection_id FROM connection_tags WHERE tag_id = ? AND is_deleted = 0", source);
    for (const auto& link : links) {
      auto connection = link.get<std::string>(0);
      // A connection that has both tags ends with one live link: linking the target again
      // refreshes the existing row, then the source link is marked deleted.
      co_await link_tag(tx, connection, team_id, target_id, now);
      co_await unlink_tag(tx, connection, source, now);
    }
    co_await tx.execute("UPDATE tags SET is_deleted = 1, updated_at = ? WHERE id = ?", now, source);
  }
}

Task<void> merge_tags_into_target(db::Pool& pool, std::vector<std::string> source_ids, std::string target_id) {
  auto team = co_await pool.scalar<std::string>("SELECT team_id FROM tags WHERE id = ? AND is_deleted = 0", target_id);
  if (!team) throw AppError::not_found("tag");
  // Checking the target's workspace is enough, because merge_tag_into skips sources from any other
  // one. It also looks for the target again inside the transaction, since this lookup ran before
  // it.
  co_await db::require_writer(pool, *team);
  auto tx = co_await pool.begin();
  co_await merge_tag_into(tx, *team, target_id, source_ids, now_ms());
  co_await tx.commit();
}

Task<std::int64_t> merge_duplicate_tags(db::Handle& tx, const std::string& team_id) {
  auto now = now_ms();
  std::int64_t merged = 0;
  auto groups = co_await tx.query(
      "SELECT key, value FROM tags WHERE team_id = ? AND is_deleted = 0 GROUP BY key, value HAVING COUNT(*) > 1",
      team_id);
  for (const auto& g : groups) {
    auto rows = co_await tx.query(
        "SELECT id, color FROM tags WHERE team_id = ? AND key = ? AND value = ? AND is_deleted = 0 ORDER BY id",
        team_id, g.get<std::string>(0), g.get<std::string>(1));
    if (rows.size() < 2) continue;
    auto survivor = rows[0].get<std::string>(0);
    // A survivor without a colour takes the first one found in id order. With colours none, none,
    // red, blue the survivor becomes red; a survivor that has a colour keeps it.
    if (rows[0].is_null(1)) {
      for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].is_null(1)) continue;
        co_await tx.execute("UPDATE tags SET color = ?, updated_at = ? WHERE id = ?", rows[i].get<std::string>(1), now,
                            survivor);
        break;
      }
    }
    std::vector<std::string> others;
    for (std::size_t i = 1; i < rows.size(); ++i) others.push_back(rows[i].get<std::string>(0));
    co_await merge_tag_into(tx, team_id, survivor, others, now);
    // Three live namesakes add 2 to the count, since the survivor is not merged away.
    merged += static_cast<std::int64_t>(others.size());
  }
  co_return merged;
}

Task<void> bulk_tag_connections(db::Pool& pool, std::vector<std::string> connection_ids, std::vector<std::string> add,
                                std::vector<std::string> remove) {
  co_await require_writer_for_connections(pool, connection_ids);
  auto now = now_ms();
  auto tx = co_await pool.begin();
  // The whole batch in one turn on the blocking pool.
  auto apply = [&](db::Connection& c) {
    for (const auto& id : connection_ids) {
      auto rows = c.query("SELECT team_id FROM connections WHERE id = ? AND is_deleted = 0", id);
      if (rows.empty()) continue;
      // The workspace is taken from each connection, so an added tag is linked just to connections
      // of its own workspace, even when the batch spans several.
      auto team = rows.front().get<std::string>(0);
      for (const auto& tag : add) c.execute(kLinkTag, id, now, tag, team);
      // Removal follows adding, so a tag given in both lists ends up unlinked.
      for (const auto& tag : remove) c.execute(kUnlinkTag, now, id, tag);
    }
  };
  co_await tx.with(std::move(apply));
  co_await tx.commit();
}

Task<void> rename_tag_key(db::Pool& pool, std::optional<std::string> team_id, std::string old_key,
                          std::string new_key) {
  std::string from = trimmed(old_key);
  std::string to = trimmed(new_key);
  check_key_rename(from, to);
  db::Rows rows = co_await pool.query(
      "SELECT id, team_id, key, value, color FROM tags WHERE is_deleted = 0 AND key = ?1 "
      "AND (?2 IS NULL OR team_id = ?2)",
      from, team_id);
  // Each tag is merged or edited in a transaction of its own. Renaming env to stage merges
  // env:prod into an existing stage:prod, which keeps its id and colour, while env:test without a
  // namesake is edited and keeps its own id.
  for (const auto& row : rows) {
    Tag tag = read_tag(row);
    std::optional<std::string> namesake = co_await pool.scalar<std::string>(
        "SELECT id FROM tags WHERE team_id = ? AND key = ? AND value = ? AND id != ? AND is_deleted = 0", tag.team_id,
        to, tag.value, tag.id);
    if (namesake) {
      std::vector<std::string> sources{tag.id};
      co_await merge_tags_into_target(pool, std::move(sources), *namesake);
    } else {
      TagInput input;
      input.key = to;
      input.value = tag.value;
      // edit_tag overwrites the colour, so the present one has to be passed along to survive the
      // rename.
      input.color = tag.color;
      co_await edit_tag(pool, tag.id, std::move(input));
    }
  }
}

}  // namespace spindlecrest
