// Export: live connections as the program's JSON file or as OpenSSH configuration text. Neither
// ever holds a credential. Stored values that OpenSSH would read as something else are not
// written: such a connection leaves a comment in its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"

namespace spindlecrest {

enum class ExportFormat { SshConfig, Json };
// Exactly "ssh_config" or "json"; anything else throws JsonShapeError.
void from_json(const Json& j, ExportFormat& format);

struct ExportText {
  std::string text;
  std::int64_t count = 0;  // connections in the text (for OpenSSH text: blocks written)
};

// The selected connections (all when `ids` is none), in the listing's order.
Task<ExportText> export_text(db::Handle& db, ExportFormat format, std::optional<std::vector<std::string>> ids);

// Writes `text` through a temporary file beside the target (a link's own file), with the
// target's permission bits, synced and renamed over it. AppError Io with the system's text.
void replace_file(const std::string& path, std::string_view text);

// export_text, then replace_file; the count.
Task<std::int64_t> write_export(db::Handle& db, ExportFormat format, std::optional<std::vector<std::string>> ids,
                                std::string path);

// A connection name as a Host alias that OpenSSH reads as one plain name: runs of other characters
// than letters, digits, ".", "_" and "-" become one "-", no leading "-"; "connection" when empty.
std::string host_alias_base(std::string_view name);
// Aliases for names in order, unique ignoring case: a taken alias gets "-2", "-3", ... until free.
std::vector<std::string> unique_host_aliases(const std::vector<std::string>& names);

// Whether OpenSSH reads `value` back unchanged as one argument: no white space, control
// characters, quotes or backslashes, and no leading "#".
bool safe_config_value(std::string_view value);

}  // namespace spindlecrest
