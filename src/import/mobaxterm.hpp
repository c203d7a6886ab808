// The reader of a MobaXterm sessions export: SSH bookmarks become candidates, folders tags.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/candidate.hpp"

namespace spindlecrest {

struct MobaxtermRead {
  std::vector<ImportCandidate> candidates;
  std::vector<std::string> warnings;  // none, or the one summary of skipped non-SSH sessions
};

MobaxtermRead read_mobaxterm_sessions(std::string_view text, const std::optional<std::string>& home);

// The tags of a backslash-separated folder path (empty results left out, repeats kept).
std::vector<std::string> folder_path_tags(std::string_view path);
// One folder name as a tag: lower-cased, blanks and "/" as one "-", "," and ":" dropped.
std::string folder_tag(std::string_view name);

}  // namespace spindlecrest
