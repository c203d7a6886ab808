/*
 * Turns the text of a sessions export into import candidates and summary warnings. The reader
 * walks the lines once and carries the current folder's tags along: a section header clears them,
 * a "SubRep" line replaces them, and each SSH session that follows takes a copy. Splitting yields
 * views into the input, while whatever enters a candidate is an owned string. Sessions of another
 * kind, and those whose folder path was cut, are counted on the way and reported once at the end.
 */
#include "import/mobaxterm.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace spindlecrest {

namespace {

// Empty fields are kept because callers address fields by position: "a##b" gives "a", "" and "b",
// and an empty input gives one empty field. The views point into the text behind `s`, which must
// outlive them.
std::vector<std::string_view> split_all(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: it would match at each position and the loop would not
// end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The profile folder is the home folder here: the backslashes after it become "/".
std::string key_path(std::string path, const std::optional<std::string>& home) {
  replace_all(path, "_CurrentDrive_", "C:");
  const std::string_view marker = "_ProfileDir_";
  const std::size_t at = path.find(marker);
  // Without a home folder or a marker only the drive name has been replaced, and backslashes stay.
  if (!home || at == std::string::npos) return path;
  std::string rest = path.substr(at + marker.size());
  replace_all(rest, "_ProfileDir_", *home);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string prefix = path.substr(0, at) + *home;
  // A home written with a trailing slash would double it: "/root/" and "/.ssh/id" join as
  // "/root/.ssh/id".
  if (!prefix.empty() && prefix.back() == '/' && !rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return prefix + rest;
}

// Decodes one code point of valid UTF-8 at `i`; invalid bytes come back one at a time as themselves.
std::string_view code_point_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  return s.substr(i, len);
}

// The first tags of a folder path that keep within kMaxFolderTags and kMaxFolderTagBytes; true
// when some were left out.
bool keep_first_levels(std::vector<std::string>& tags) {
  std::size_t kept = 0;
  std::size_t bytes = 0;
  // Stops at the first tag that does not fit, even if a later one would. Sizes 300, 200 and 50
  // keep two tags: 500 is within 512, 550 is not.
  while (kept < tags.size() && kept < kMaxFolderTags && bytes + tags[kept].size() <= kMaxFolderTagBytes) {
    bytes += tags[kept].size();
    ++kept;
  }
  const bool cut = kept < tags.size();
  tags.resize(kept);
  return cut;
}

}  // namespace

// "Web / DB, EU" becomes "web-db-eu": the blank, slash and blank collapse into one "-", and the
// comma vanishes. Dashes at either end are cut, so a name made of blanks and slashes alone gives
// an empty tag.
std::string folder_tag(std::string_view name) {
  const std::string lowered = unicode_lower(trim_unicode_space(name));
  std::string tag;
  for (std::size_t i = 0; i < lowered.size();) {
    const std::string_view cp = code_point_at(lowered, i);
    i += cp.size();
    if (cp == "/" || has_unicode_space(cp)) {
      if (tag.empty() || tag.back() != '-') tag.push_back('-');
    } else if (cp != "," && cp != ":") {
      tag.append(cp);
    }
  }
  const std::size_t first = tag.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const std::size_t last = tag.find_last_not_of('-');
  return tag.substr(first, last - first + 1);
}

std::vector<std::string> folder_path_tags(std::string_view path) {
  std::vector<std::string> out;
  for (auto segment : split_all(path, '\\')) {
    auto tag = folder_tag(segment);
    if (!tag.empty()) out.push_back(std::move(tag));
  }
  return out;
}

MobaxtermRead read_mobaxterm_sessions(std::string_view text, const std::optional<std::string>& home) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  MobaxtermRead out;
  bool in_bookmarks = false;
  std::vector<std::string> folder_tags;
  bool folder_cut = false;
  std::size_t skipped = 0;
  std::size_t cut_sessions = 0;
  for (std::string_view raw : split_all(text, '\n')) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim_unicode_space(raw);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // A prefix test, so numbered sections such as "[Bookmarks_1]" count too.
      in_bookmarks = line.substr(1, line.size() - 2).starts_with("Bookmarks");
      // Sessions listed before the section's own "SubRep" line must not inherit the previous
      // section's folder.
      folder_tags.clear();
      folder_cut = false;
      continue;
    }
    if (!in_bookmarks) continue;
    // The first "=" ends the session name; later ones belong to the value.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "SubRep") {
      folder_tags = folder_path_tags(value);
      folder_cut = keep_first_levels(folder_tags);
      continue;
    }
    if (key == "ImgNum") continue;
    const std::string_view description = trim_unicode_space(value);
    // For "#109#0%h1%2200%ann" the fields are "", "109" and "0%h1%2200%ann". The last one splits
    // at "%" into host "h1" at position 1, port 2200 at 2 and user "ann" at 3.
    const auto fields = split_all(description, '#');
    if (fields.size() < 2) continue;
    if (fields[1] != "109") {
      ++skipped;
      continue;
    }
    // A missing third field becomes one empty part, so the size test below drops the line. A
    // session needs both a host and a name.
    const auto parts = split_all(fields.size() >= 3 ? fields[2] : std::string_view(), '%');
    if (parts.size() < 2 || trim_unicode_space(parts[1]).empty() || trim_unicode_space(key).empty()) continue;
    ImportCandidate c;
    c.name = trimmed(key);
    c.host = trimmed(parts[1]);
    if (parts.size() >= 3) c.port = parse_decimal_i64(trim_unicode_space(parts[2])).value_or(22);
    if (parts.size() >= 4 && !trim_unicode_space(parts[3]).empty()) c.username = trimmed(parts[3]);
    if (parts.size() >= 15 && !trim_unicode_space(parts[14]).empty())
      c.identity_file = key_path(trimmed(parts[14]), home);
    c.tags = folder_tags;
    // Counted per imported session, so a deep folder without SSH sessions causes no warning.
    if (folder_cut) ++cut_sessions;
    out.candidates.push_back(std::move(c));
  }
  if (skipped > 0) {
    out.warnings.push_back(fmt::format("Skipped {} non-SSH session(s) (RDP, VNC, Telnet, \u2026)", skipped));
  }
  if (cut_sessions > 0) {
    out.warnings.push_back(
        fmt::format("Only the first folder levels became tags of {} session(s): at most {} "
                    "levels, {} bytes in all",
                    cut_sessions, kMaxFolderTags, kMaxFolderTagBytes));
  }
  return out;
}

}  // namespace spindlecrest
