// The reader of a MobaXterm sessions export: SSH bookmarks become candidates, folders tags.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/candidate.hpp"

namespace spindlecrest {

// Each session carries its folder's tags: a folder path gives at most this many, of at most this
// many bytes in all (the first levels that fit), with one warning.
inline constexpr std::size_t kMaxFolderTags = 16;
inline constexpr std::size_t kMaxFolderTagBytes = 512;

struct MobaxtermRead {
  std::vector<ImportCandidate> candidates;
  std::vector<std::string> warnings;  // summaries: skipped non-SSH sessions, folder paths cut short
};

MobaxtermRead read_mobaxterm_sessions(std::string_view text, const std::optional<std::string>& home);

// The tags of a backslash-separated folder path (empty results left out, repeats kept).
std::vector<std::string> folder_path_tags(std::string_view path);
// One folder name as a tag: lower-cased, blanks and "/" as one "-", "," and ":" dropped.
std::string folder_tag(std::string_view name);

}  // namespace spindlecrest
