/*
 * Reads one import source into candidates and marks those that match a stored connection. The text
 * is the caller's content or, failing that, a regular file, and the source kind picks the parser.
 * Reading and parsing go through run_blocking as one step; the database is queried after it, since
 * the duplicate check needs the finished candidates. The source names appear both in
 * import_source_text and in from_json, and the two must stay in step.
 */
#include "import/preview.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "core/app_error.hpp"
#include "core/utf8.hpp"
#include "import/export_file.hpp"
#include "import/include.hpp"
#include "import/mobaxterm.hpp"
#include "import/ssh_config.hpp"
#include "records/connections.hpp"

namespace spindlecrest {

namespace {

[[noreturn]] void shape(const std::string& why) { throw JsonShapeError(why); }

// An IdentityFile the import cannot read brings no key along, and the connection keeps no trace of it.
void warn_unreadable_keys(const std::vector<ImportCandidate>& candidates, std::vector<std::string>& warnings) {
  for (const auto& c : candidates) {
    if (!c.identity_file || ::access(c.identity_file->c_str(), R_OK) == 0) continue;
    // errno still belongs to the failed access call here; it has to be read before another call
    // can change it.
    const std::string why = std::generic_category().message(errno);
    warnings.push_back(fmt::format("{}: not kept: IdentityFile {} ({})", c.name, *c.identity_file, why));
  }
}

// The folder that Include paths resolve against. A bare "config" is made absolute first, so its
// parent is the working directory; if that fails, the empty parent of the relative path becomes
// ".".
std::string folder_of(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  const auto parent = (ec ? std::filesystem::path(path) : absolute).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

std::string_view import_source_text(ImportSource source) {
  switch (source) {
    case ImportSource::SshConfig: return "ssh_config";
    case ImportSource::Mobaxterm: return "mobaxterm";
    case ImportSource::Json: return "json";
  }
  // Reached just for a value outside the enumerators.
  return "json";
}

// `source` is assigned after a name has matched, so a throw leaves it unchanged.
void from_json(const Json& j, ImportSource& source) {
  if (!j.is_string()) shape("invalid type, expected one of `ssh_config`, `mobaxterm`, `json`");
  const auto text = j.get<std::string>();
  if (text == "ssh_config") {
    source = ImportSource::SshConfig;
  } else if (text == "mobaxterm") {
    source = ImportSource::Mobaxterm;
  } else if (text == "json") {
    source = ImportSource::Json;
  } else {
    shape(fmt::format("unknown variant `{}`, expected one of `ssh_config`, `mobaxterm`, `json`", text));
  }
}

void to_json(Json& j, const ImportPreview& p) {
  j = Json::object();
  j["source"] = import_source_text(p.source);
  // A missing path is written as null, so the field is present either way.
  j["path"] = p.path ? Json(*p.path) : Json(nullptr);
  j["candidates"] = p.candidates;
  j["warnings"] = p.warnings;
}

std::optional<std::string> default_ssh_config_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const auto path = (std::filesystem::path(*home) / ".ssh" / "config").string();
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as nothing there, as does a file that
  // cannot be reached.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

Task<void> mark_duplicates(db::Handle& db, std::vector<ImportCandidate>& candidates) {
  const auto stored = co_await query_connections(db, std::nullopt);
  std::unordered_map<std::string, std::string> by_key;
  by_key.reserve(stored.size());
  // Both sides build the key from host, port and username, so one query and one map serve all
  // candidates. Candidates are compared with stored connections, not with each other.
  for (const auto& c : stored) by_key[duplicate_key(c.host, c.port, c.username)] = c.id;
  for (auto& c : candidates) {
    auto it = by_key.find(duplicate_key(c.host, c.port, c.username));
    // Writes the empty case too, which clears a mark left from before.
    c.duplicate_of = it == by_key.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
}

namespace {

ImportPreview read_source(ImportSource source, const std::optional<std::string>& path,
                          std::optional<std::string> content) {
  const auto home = home_dir();
  std::string text;
  if (content) {
    text = std::move(*content);
  } else if (!path) {
    throw AppError::validation("No file selected");
  } else {
    FileRead read = read_regular_file(*path);
    if (!read.bytes) throw AppError::validation(fmt::format("Could not read {}: {}", *path, read.error));
    text = lossy_utf8(*read.bytes);
  }
  ImportPreview preview{source, path, {}, {}};
  switch (source) {
    case ImportSource::SshConfig: {
      std::vector<HostBlock> blocks;
      std::optional<std::string> base;
      // Pasted content without a path leaves `base` empty, and the parser then skips Include lines
      // with a warning.
      if (path) base = folder_of(*path);
      parse_ssh_config(text, base, home, 0, blocks, preview.warnings);
      // Resolving waits for the complete block list, because a later "Host *" block can still
      // supply values to earlier hosts.
      preview.candidates = resolve_ssh_hosts(blocks, home, preview.warnings);
      warn_unreadable_keys(preview.candidates, preview.warnings);
      break;
    }
    case ImportSource::Mobaxterm: {
      auto read = read_mobaxterm_sessions(text, home);
      preview.candidates = std::move(read.candidates);
      preview.warnings = std::move(read.warnings);
      break;
    }
    case ImportSource::Json: preview.candidates = read_export_file(text); break;
  }
  return preview;
}

}  // namespace

Task<ImportPreview> preview_import(db::Handle& db, ImportSource source, std::optional<std::string> path,
                                   std::optional<std::string> content) {
  // Files and parsing are blocking work.
  auto read = [source, &path, &content] { return read_source(source, path, std::move(content)); };
  // `read` refers to this coroutine's own parameters, which stay alive while it is suspended here.
  // Running it without awaiting it would leave those references dangling. `content` is moved from
  // afterwards.
  ImportPreview preview = co_await run_blocking(read);
  co_await mark_duplicates(db, preview.candidates);
  co_return preview;
}

}  // namespace spindlecrest
