// Tags of a workspace, their links to connections, and tag maintenance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"

namespace spindlecrest {

struct Tag {
  std::string id;
  std::string team_id;
  std::string key;  // empty for a plain tag
  std::string value;
  std::optional<std::string> color;
};
// {id, teamId, key, value, color}
void to_json(Json& j, const Tag& tag);

struct TagInput {
  std::optional<std::string> team_id;
  std::string key;
  std::string value;
  std::optional<std::string> color;
};
// Throws JsonShapeError for a missing value or a mistyped key.
void from_json(const Json& j, TagInput& input);

struct TagName {
  std::string key;
  std::string value;
};
// Trimmed key and value; AppError Validation for an empty value or a space, comma or colon.
TagName validate_tag_input(const TagInput& input);
// "{key}:{value}", or the value alone for a plain tag.
std::string tag_label(std::string_view key, std::string_view value);

// Live tags, ordered by key then value (ASCII case ignored), of one workspace or of all.
Task<std::vector<Tag>> query_tags(db::Handle& db, std::optional<std::string> team_id);
// The workspace of a tag, live or deleted; NotFound "tag".
Task<std::string> team_of_tag(db::Handle& db, std::string id);

// Reuses a live namesake, else revives the oldest deleted one, else creates the tag; in a
// transaction of its own, or (the _tx form) inside the caller's.
Task<Tag> create_or_revive_tag(db::Pool& pool, TagInput input);
Task<Tag> create_or_revive_tag_tx(db::Handle& tx, const TagInput& input);
// Renames and recolours a live tag; refuses a name another live tag of the workspace has.
Task<Tag> edit_tag(db::Pool& pool, std::string id, TagInput input);
// Soft-deletes the tag and its live links.
Task<void> delete_tag(db::Pool& pool, std::string id);

// Link operations: inside the caller's transaction, never beginning or committing one.
// link_tag writes only for a live tag of `team_id`; anything else is skipped silently.
Task<void> link_tag(db::Handle& tx, const std::string& connection_id, const std::string& team_id,
                    const std::string& tag_id, std::int64_t now);
Task<void> unlink_tag(db::Handle& tx, const std::string& connection_id, const std::string& tag_id, std::int64_t now);

// Moves the live links of every live source tag of `team_id` to the target and soft-deletes the
// sources. The target must be a live tag of `team_id` (else NotFound "tag"); sources that are the
// target, deleted, unknown or of another workspace are skipped. Inside the caller's transaction.
Task<void> merge_tag_into(db::Handle& tx, const std::string& team_id, const std::string& target_id,
                          const std::vector<std::string>& source_ids, std::int64_t now);
// The requested merge: guard on the target's workspace, then one transaction.
Task<void> merge_tags_into_target(db::Pool& pool, std::vector<std::string> source_ids, std::string target_id);
// Merges live namesakes of a workspace into the smallest id; the count merged away. Runs inside
// the caller's transaction and never begins or commits one.
Task<std::int64_t> merge_duplicate_tags(db::Handle& tx, const std::string& team_id);

Task<void> bulk_tag_connections(db::Pool& pool, std::vector<std::string> connection_ids, std::vector<std::string> add,
                                std::vector<std::string> remove);
Task<void> rename_tag_key(db::Pool& pool, std::optional<std::string> team_id, std::string old_key, std::string new_key);

}  // namespace spindlecrest
