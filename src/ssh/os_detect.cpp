/*
 * Works out an OS id and display name from a remote probe's output, and stores the user's own
 * choice. parse_os_release first collects the uname line and the keys it wants, then tries ID,
 * ID_LIKE, uname and finally the error text until one gives an id. set_os_override checks against
 * kOsIds directly, so unlike normalize_os_id it accepts "linux" but no aliases.
 */
#include "ssh/os_detect.hpp"

#include <algorithm>
#include <utility>

#include "core/app_error.hpp"
#include "core/text.hpp"

namespace spindlecrest {

namespace {

constexpr std::size_t kMaxNameChars = 100;

// Targets are returned without a further check, so each must be in kOsIds. The aliases must be
// lower case, since the word is lowered before the comparison.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"ol", "oracle"},
    {"amzn", "amazon"},
    {"sles", "suse"},
    {"sled", "suse"},
    {"sle_hpc", "suse"},
    {"sle-micro", "suse"},
    {"mint", "linuxmint"},
    {"popos", "pop"},
    {"redhat", "rhel"},
    {"archarm", "arch"},
    {"opensuse-leap", "opensuse"},
    {"opensuse-tumbleweed", "opensuse"},
    {"opensuse-slowroll", "opensuse"},
    {"opensuse-microos", "opensuse"},
};

bool is_known_os(std::string_view id) { return std::find(kOsIds.begin(), kOsIds.end(), id) != kOsIds.end(); }

std::string unquoted(std::string_view v) {
  v = trim_unicode_space(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it kept as it is; a lone one at the end
      // stays. Single-quoted text below has no escapes, as in a shell.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// The first `n` code points of UTF-8 text.
std::string first_chars(std::string s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so the cut falls only where one starts:
    // "aéb" with n = 2 is cut at byte 3, after the whole é.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) {
      s.resize(i);
      break;
    }
  }
  return s;
}

std::optional<std::string> id_of_words(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  while (true) {
    rest = trim_unicode_space(rest);
    if (rest.empty()) return std::nullopt;
    const SpaceAt space = find_unicode_space(rest);
    // The first word that normalises wins, so "foo debian" gives "debian".
    if (auto id = normalize_os_id(rest.substr(0, space.pos))) return id;
    if (space.pos == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space.pos + space.len);
  }
}

std::optional<std::string> id_of_uname(std::string_view line) {
  const std::string l = ascii_lower(line);
  if (l == "linux") return "linux";
  if (l == "darwin") return "macos";
  if (l == "freebsd" || l == "openbsd" || l == "netbsd") return l;
  // Prefixes, because these systems append a version, as in "MINGW64_NT-10.0".
  if (l.starts_with("mingw") || l.starts_with("msys") || l.starts_with("cygwin")) return "windows";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_os_id(std::string_view word) {
  const std::string w = ascii_lower(word);
  for (const auto& [alias, id] : kAliases) {
    if (w == alias) return std::string(id);
  }
  // A plain "linux" is refused so that the search goes on to ID_LIKE; id_of_uname supplies it as a
  // later fallback.
  if (w == "linux" || !is_known_os(w)) return std::nullopt;
  return w;
}

OsRelease parse_os_release(std::string_view output, std::string_view error_output) {
  std::optional<std::string> uname, id, id_like, name, pretty_name;
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = trim_unicode_space(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // The first line without "=" is taken as uname's; later ones are ignored.
      if (!uname) uname = std::string(line);
      continue;
    }
    const std::string_view key = line.substr(0, eq);
    std::optional<std::string>* slot = key == "ID"            ? &id
                                       : key == "ID_LIKE"     ? &id_like
                                       : key == "NAME"        ? &name
                                       : key == "PRETTY_NAME" ? &pretty_name
                                                              : nullptr;
    // The first value of a key stays, and later repeats are skipped.
    if (slot != nullptr && !*slot) *slot = unquoted(line.substr(eq + 1));
  }

  OsRelease out;
  if (auto chosen = pretty_name ? pretty_name : name) out.name = first_chars(std::move(*chosen), kMaxNameChars);
  out.id = id_of_words(id);
  if (!out.id) out.id = id_of_words(id_like);
  if (!out.id && uname) out.id = id_of_uname(*uname);
  // The Windows command shell reports an unknown command with these words, and they count only
  // when standard output is blank.
  if (!out.id && trim_unicode_space(output).empty() &&
      error_output.find("not recognized as") != std::string_view::npos) {
    out.id = "windows";
  }
  if (out.id == "macos" && !out.name) out.name = "macOS";
  return out;
}

Task<void> set_os_override(db::Pool& pool, std::vector<std::string> ids, std::optional<std::string> os) {
  // Checked before the transaction opens. An empty optional passes and clears the choice, while
  // "none" is stored as a value.
  if (os && *os != "none" && !is_known_os(*os)) throw AppError::validation("Unknown OS " + *os);
  auto tx = co_await pool.begin();
  for (const auto& id : ids) {
    // An upsert, since a connection may have no state row yet. Setting a choice keeps an existing
    // detection time; clearing it resets that time as well.
    co_await tx.execute(
        "INSERT INTO connection_local_state (connection_id, os_override) VALUES (?1, ?2)"
        " ON CONFLICT(connection_id) DO UPDATE SET os_override = ?2,"
        " os_detected_at = CASE WHEN ?2 IS NULL THEN NULL ELSE os_detected_at END",
        id, os);
  }
  co_await tx.commit();
}

}  // namespace spindlecrest
