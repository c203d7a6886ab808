// Applying an import: the chosen candidates become connections with tags, KEY credentials and
// jump-host links, all in one transaction, so a failed import writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "import/candidate.hpp"

namespace spindlecrest {

class Vault;

struct ImportRequest {
  std::optional<std::string> team_id;  // none: the Personal workspace
  std::vector<ImportCandidate> candidates;
  std::vector<std::string> extra_tags;  // added to every candidate, after its own
  bool import_identity_files = false;
};
// `candidates` required; the other keys may be missing. Throws JsonShapeError.
void from_json(const Json& j, ImportRequest& request);

struct ImportResult {
  std::int64_t created = 0;
  std::int64_t credentials_created = 0;
  std::vector<std::string> warnings;
};
void to_json(Json& j, const ImportResult& result);

// A tag text as key and value (the key empty for a plain tag), or none when it is not a tag.
struct TagText {
  std::string key;
  std::string value;
};
std::optional<TagText> parse_tag_text(std::string_view trimmed_text);

// The lower-cased name of a ProxyJump value's first hop, without user and port.
std::string jump_host_name(std::string_view proxy_jump);

// Problems with single candidates become warnings; failures of the workspace check, the vault or
// the database end the import with nothing written. Does not run the after-change step.
Task<ImportResult> apply_import(db::Pool& pool, const Vault& vault, ImportRequest request);

}  // namespace spindlecrest
