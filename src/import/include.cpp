/*
 * Resolves the path of an Include argument to concrete files and reads files from disk within a
 * size limit. Expansion goes through the ConfigFiles interface, one path component at a time, with
 * the folders matched so far as the starting points for the next. A listing that exceeds the entry
 * limit gives up the whole argument and marks the shared budget as stopped.
 */
#include "import/include.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace spindlecrest {

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

EntryKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

// glob(3)'s test: "*", "?", or a "[" that a "]" closes.
bool has_glob(const std::string& component) {
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '*' || c == '?') return true;
    if (c == '[' && component.find(']', i + 1) != std::string::npos) return true;
  }
  return false;
}

// Empty components vanish, so "/etc//ssh/" gives "etc" and "ssh"; the leading slash is lost too,
// and expand_include starts again from "/".
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

std::string file_error_text(const SmallFileError& e) {
  switch (e.step) {
    case SmallFileError::Step::NotRegular: return "not a regular file";
    case SmallFileError::Step::TooLarge: return "larger than 4 MiB";
    default: return errno_text(e.err);
  }
}

FileRead read_regular_file(const std::string& path) {
  SmallFileError error;
  auto text = read_small_file(path, kMaxConfigFileBytes, error);
  if (!text) return {std::nullopt, file_error_text(error)};
  return {text->str(), {}};
}

std::optional<std::vector<FolderEntry>> DiskConfigFiles::list(const std::string& folder, std::size_t limit,
                                                              bool& truncated) {
  truncated = false;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<FolderEntry> out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Tested only once a further entry has been read, so a folder with exactly `limit` entries is
    // not reported as truncated.
    if (out.size() == limit) {
      truncated = true;
      break;
    }
    struct stat st {};
    const std::string full = join(folder, name);
    // stat follows links, so a link to a file counts as a file; when stat fails the entry is still
    // listed, as Other.
    const EntryKind k = ::stat(full.c_str(), &st) == 0 ? kind_of(st) : EntryKind::Other;
    out.push_back({name, k});
  }
  ::closedir(dir);
  return out;
}

std::optional<EntryKind> DiskConfigFiles::kind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return kind_of(st);
}

std::string expand_tilde(const std::string& path, const std::optional<std::string>& home) {
  // "~name/x" and a lone "~" do not match this form and are returned unchanged.
  if (!home || path.size() < 2 || path[0] != '~' || path[1] != '/') return path;
  return join(*home, path.substr(2));
}

std::vector<std::string> expand_include(const std::string& argument, const std::string& base,
                                        const std::optional<std::string>& home, ConfigFiles& files,
                                        IncludeBudget& budget) {
  std::string path = expand_tilde(argument, home);
  if (path.empty() || path.front() != '/') path = join(base, path);
  const auto parts = components(path);
  if (std::none_of(parts.begin(), parts.end(), has_glob)) return {path};

  std::vector<std::string> prefixes{"/"};
  std::size_t listed = 0;
  for (std::size_t i = 0; i < parts.size() && !prefixes.empty(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string& part = parts[i];
    std::vector<std::string> next;
    if (!has_glob(part)) {
      for (const auto& p : prefixes) {
        std::string full = join(p, part);
        const auto k = files.kind(full);
        // Components before the last must be folders and the last must be a file, so a folder
        // named "x.conf" is not returned for "*.conf".
        if (k && *k == (last ? EntryKind::File : EntryKind::Folder)) next.push_back(std::move(full));
      }
    } else {
      for (const auto& p : prefixes) {
        bool truncated = false;
        // The limit covers all folders listed for this argument: after 9,990 entries the next
        // folder may add 10. `listed` cannot pass the maximum as long as list() respects its
        // limit, so the subtraction does not wrap.
        auto entries = files.list(p, IncludeBudget::kMaxEntriesPerArgument - listed, truncated);
        if (truncated) {
          budget.stopped = true;
          return {};
        }
        // A folder that cannot be listed adds no matches, and the others are still searched.
        if (!entries) continue;
        listed += entries->size();
        for (const auto& e : *entries) {
          if (e.kind != (last ? EntryKind::File : EntryKind::Folder)) continue;
          // With FNM_PERIOD a leading dot must be matched explicitly, so "*" does not pick up
          // ".hidden".
          if (::fnmatch(part.c_str(), e.name.c_str(), FNM_PERIOD) == 0) next.push_back(join(p, e.name));
        }
      }
    }
    prefixes = std::move(next);
  }
  // list() returns entries in no fixed order; sorting makes the sequence of included files
  // repeatable.
  std::sort(prefixes.begin(), prefixes.end());
  return prefixes;
}

}  // namespace spindlecrest
