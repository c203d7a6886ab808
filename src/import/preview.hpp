// The import preview: one source read into candidates, duplicates of stored connections marked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "import/candidate.hpp"
#include "import/home.hpp"

namespace spindlecrest {

enum class ImportSource { SshConfig, Mobaxterm, Json };
std::string_view import_source_text(ImportSource source);
// Exactly "ssh_config", "mobaxterm" or "json"; anything else throws JsonShapeError.
void from_json(const Json& j, ImportSource& source);

struct ImportPreview {
  ImportSource source;
  std::optional<std::string> path;
  std::vector<ImportCandidate> candidates;
  std::vector<std::string> warnings;
};
void to_json(Json& j, const ImportPreview& preview);

// ~/.ssh/config when something exists there.
std::optional<std::string> default_ssh_config_path();

// Sets duplicateOf from the live connections of every workspace (the later of two namesakes wins).
Task<void> mark_duplicates(db::Handle& db, std::vector<ImportCandidate>& candidates);

// `content` is read when given (Include paths still resolve against `path`'s folder); otherwise
// the file at `path`. Validation "No file selected" or "Could not read {}: {}".
Task<ImportPreview> preview_import(db::Handle& db, ImportSource source, std::optional<std::string> path,
                                   std::optional<std::string> content);

}  // namespace spindlecrest
