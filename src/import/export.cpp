/*
 * Renders live connections as JSON or as OpenSSH Host blocks, and can put the text in a file by
 * replacing it in one step. Every connection is loaded even for a partial selection, because jump
 * hosts and aliases are resolved against the full list. For OpenSSH text, each value is checked
 * before it is written, and a connection that fails leaves a comment instead of a block. Rendering
 * is finished before the target file is touched, so a failed query leaves that file as it was.
 */
#include "import/export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/app_error.hpp"
#include "core/small_file.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "forwards/forwards.hpp"
#include "import/export_file.hpp"
#include "records/connections.hpp"
#include "records/tags.hpp"
#include "ssh/system_terminal.hpp"

namespace spindlecrest {

namespace {

bool alias_char(UChar32 c) {
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  // Beyond ASCII, ICU decides, so letters such as "é" stay in an alias.
  return u_isalnum(c) != 0;
}

// OpenSSH expands percent tokens in HostName, so a literal percent sign must be doubled:
// "fe80::1%eth0" becomes "fe80::1%%eth0".
std::string percent_doubled(std::string_view host) {
  std::string out;
  for (char c : host) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

[[noreturn]] void io_error(int e) { throw AppError::io(std::generic_category().message(e)); }

std::vector<std::string> sorted_tag_texts(const Connection& c, const std::unordered_map<std::string, Tag>& tags) {
  std::vector<std::string> out;
  // Ids without a loaded tag are passed over; sorting the texts makes the output independent of
  // the stored id order.
  for (const auto& id : c.tag_ids) {
    auto it = tags.find(id);
    if (it != tags.end()) out.push_back(tag_label(it->second.key, it->second.value));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string render_json(const std::vector<Connection>& all, const std::vector<const Connection*>& selected,
                        const std::unordered_map<std::string, Tag>& tags) {
  // The views point into `all`, which must outlive this map. Built from all connections, it also
  // finds a jump host that was not selected; one that is not in the list leaves the field empty.
  std::unordered_map<std::string_view, std::string_view> names;
  for (const auto& c : all) names.emplace(c.id, c.name);
  std::vector<ImportCandidate> list;
  list.reserve(selected.size());
  for (const Connection* c : selected) {
    ImportCandidate e;
    e.name = c->name;
    e.host = c->host;
    e.port = c->port;
    e.username = c->username;
    e.tags = sorted_tag_texts(*c, tags);
    e.notes = c->notes;
    if (c->jump_host_id) {
      if (auto it = names.find(*c->jump_host_id); it != names.end()) e.proxy_jump = std::string(it->second);
    }
    e.port_forwards = c->port_forwards;
    list.push_back(std::move(e));
  }
  return write_export_file(list, now_ms());
}

// The block of one connection, or none with the name of the field that cannot be written.
struct Block {
  std::string text;
  std::optional<std::string> unsafe_field;
};

// `user`: the connection's user name, else its credential's, as a session logs in.
Block ssh_block(const Connection& c, const std::optional<std::string>& user, const std::string& alias,
                const std::unordered_map<std::string_view, std::string_view>& aliases,
                const std::unordered_map<std::string, Tag>& tags) {
  // The checks run before any text is built, so a refused connection never yields half a block. An
  // empty host passes safe_config_value and therefore needs its own test.
  if (c.host.empty() || !safe_config_value(c.host)) return {{}, "host"};
  if (user && !safe_config_value(*user)) return {{}, "user"};
  if (c.port < 1 || c.port > 65535) return {{}, "port"};
  std::string out = fmt::format("Host {}\n    HostName {}\n", alias, percent_doubled(c.host));
  if (user && !user->empty()) out += fmt::format("    User {}\n", *user);
  if (c.port != 22) out += fmt::format("    Port {}\n", c.port);
  // The alias comes from the full list, so ProxyJump can name a host whose block is not in this
  // export.
  if (c.jump_host_id) {
    if (auto it = aliases.find(*c.jump_host_id); it != aliases.end())
      out += fmt::format("    ProxyJump {}\n", it->second);
  }
  for (const auto& stored : c.port_forwards) {
    PortForward f;
    try {
      // The validated copy is what gets written. A single forward that fails gives up the whole
      // block, not just its own line.
      f = validate_forward(stored);
    } catch (const AppError&) {
      return {{}, "port forward"};
    }
    switch (f.kind) {
      case ForwardKind::Local: out += fmt::format("    LocalForward {} {}\n", bind_spec(f), dest_spec(f)); break;
      case ForwardKind::Remote: out += fmt::format("    RemoteForward {} {}\n", bind_spec(f), dest_spec(f)); break;
      case ForwardKind::Dynamic: out += fmt::format("    DynamicForward {}\n", bind_spec(f)); break;
    }
  }
  std::string tag_line;
  for (const auto& t : sorted_tag_texts(c, tags)) {
    // Tags sit in a comment and do not affect the connection, so an unsuitable one is dropped
    // alone and the block is kept.
    if (!safe_config_value(t)) continue;
    tag_line += tag_line.empty() ? t : " " + t;
  }
  if (!tag_line.empty()) out += "    # tags: " + tag_line + "\n";
  return {std::move(out), std::nullopt};
}

}  // namespace

void from_json(const Json& j, ExportFormat& format) {
  if (j.is_string() && j.get<std::string>() == "ssh_config") {
    format = ExportFormat::SshConfig;
  } else if (j.is_string() && j.get<std::string>() == "json") {
    format = ExportFormat::Json;
  } else {
    throw JsonShapeError(fmt::format("unknown variant `{}`, expected `ssh_config` or `json`",
                                     j.is_string() ? j.get<std::string>() : j.dump()));
  }
}

// A separator is held back until another kept character follows, so none appears at either end: "
// web (eu)" becomes "web-eu". Dashes that are part of the name itself are kept, apart from leading
// ones, and "---" ends up as "connection".
std::string host_alias_base(std::string_view name) {
  std::string out;
  bool pending_dash = false;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(name.size());) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(name.data(), i, static_cast<std::int32_t>(name.size()), c);
    // U8_NEXT sets a negative value for ill-formed UTF-8, which is then treated like any other
    // unwanted character.
    if (c < 0 || !alias_char(c)) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !out.empty()) out += '-';
    pending_dash = false;
    out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  const std::size_t first = out.find_first_not_of('-');
  out = first == std::string::npos ? std::string() : out.substr(first);
  return out.empty() ? "connection" : out;
}

std::vector<std::string> unique_host_aliases(const std::vector<std::string>& names) {
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, int> next_suffix;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    const std::string base = host_alias_base(name);
    const std::string key = unicode_lower(base);
    std::string alias = base;
    if (taken.contains(key)) {
      // The counter is kept per lower-cased base, so many equal names do not search from 2 each
      // time. "web", "Web", "web-2" become "web", "Web-2", "web-2-2": the third collides with the
      // alias made for the second and starts its own count.
      int& n = next_suffix.try_emplace(key, 2).first->second;
      while (taken.contains(unicode_lower(base + "-" + std::to_string(n)))) ++n;
      alias = base + "-" + std::to_string(n);
      ++n;
    }
    taken.insert(unicode_lower(alias));
    out.push_back(std::move(alias));
  }
  return out;
}

bool safe_config_value(std::string_view v) {
  // OpenSSH takes a leading "#" as the start of a comment; further inside a value it is accepted
  // here.
  if (!v.empty() && v.front() == '#') return false;
  if (has_unicode_space(v)) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
    // C1 controls, U+0080 to U+009F.
    if (c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(v[i + 1]) >= 0x80) {
      return false;
    }
  }
  return true;
}

Task<ExportText> export_text(db::Handle& db, ExportFormat format, std::optional<std::vector<std::string>> ids) {
  const auto all = co_await query_connections(db, std::nullopt);
  std::unordered_map<std::string, Tag> tags;
  for (auto& t : co_await query_tags(db, std::nullopt)) {
    std::string id = t.id;
    tags.emplace(std::move(id), std::move(t));
  }
  // These pointers refer to elements of `all`, which stays unchanged until the function ends.
  // Walking `all` rather than `ids` keeps the listing's order, ignores unknown ids and writes a
  // repeated id once.
  std::vector<const Connection*> selected;
  if (ids) {
    const std::unordered_set<std::string> wanted(ids->begin(), ids->end());
    for (const auto& c : all) {
      if (wanted.contains(c.id)) selected.push_back(&c);
    }
  } else {
    for (const auto& c : all) selected.push_back(&c);
  }
  ExportText out;
  if (format == ExportFormat::Json) {
    out.text = render_json(all, selected, tags);
    out.count = static_cast<std::int64_t>(selected.size());
    co_return out;
  }
  // Aliases are given out over all connections, so they do not depend on the selection: of two
  // named "web", exporting only the second still writes "web-2".
  std::vector<std::string> names;
  names.reserve(all.size());
  for (const auto& c : all) names.push_back(c.name);
  const auto aliases = unique_host_aliases(names);
  std::unordered_map<std::string_view, std::string_view> alias_of;
  for (std::size_t i = 0; i < all.size(); ++i) alias_of.emplace(all[i].id, aliases[i]);
  // A user name is no secret: the one a credential gives goes into the file.
  std::unordered_map<std::string, std::string> credential_user;
  for (const auto& row :
       co_await db.query("SELECT id, username FROM credentials WHERE is_deleted = 0 AND username IS NOT NULL"))
    credential_user.emplace(row.get<std::string>(0), row.get<std::string>(1));
  out.text = "# Exported from Spindlecrest. Credentials are not included.\n";
  for (const Connection* c : selected) {
    // at() cannot miss, since alias_of has an entry for each element of `all`.
    const std::string alias(alias_of.at(c->id));
    std::optional<std::string> user = c->username;
    if (!user && c->credential_id) {
      if (auto it = credential_user.find(*c->credential_id); it != credential_user.end()) user = it->second;
    }
    Block block = ssh_block(*c, user, alias, alias_of, tags);
    out.text += '\n';
    // A name that can't go into a comment safely is not repeated there.
    if (alias != host_alias_base(c->name)) {
      const std::string why =
          safe_config_value(c->name) ? "another connection is also named " + c->name : "another has the same name";
      out.text += fmt::format("# Written as {}: {}.\n", alias, why);
    }
    // The `continue` also skips the counter, so `count` covers written blocks only.
    if (block.unsafe_field) {
      out.text += fmt::format("# Skipped {}: its {} can't be written safely.\n", alias, *block.unsafe_field);
      continue;
    }
    out.text += block.text;
    ++out.count;
  }
  co_return out;
}

void replace_file(const std::string& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::path target(path);
  // A link is followed to the file it names, which is the one replaced.
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(target, ec); ++hops) {
    auto next = std::filesystem::read_symlink(target, ec);
    if (ec) break;
    // A relative link is read from the folder that holds the link: "conf/a" pointing to "b" means
    // "conf/b".
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  std::filesystem::path folder = target.parent_path();
  // A bare file name has no parent path; "." lets the temporary file and the folder sync work
  // there too.
  if (folder.empty()) folder = ".";
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // Without this test the rename would put a regular file in the place of a device or pipe.
  if (exists && !S_ISREG(existing.st_mode)) throw AppError::io(fmt::format("{} is not a regular file", path));
  // The temporary file has to be in the target's own folder, because rename cannot move a file
  // across file systems.
  const auto temp = folder / ("." + target.filename().string() + "." + new_ulid_string() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) io_error(errno);
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    io_error(e);
  };
  // The mode given to open is cut by the umask, so an existing file's bits are set explicitly. A
  // new file keeps what the umask leaves of 0666.
  if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, hence the running offset; an interrupted call is
    // repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    // errno is saved first because unlink may overwrite it.
    const int e = errno;
    ::unlink(temp.c_str());
    io_error(e);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    io_error(e);
  }
  sync_folder(folder);
}

Task<std::int64_t> write_export(db::Handle& db, ExportFormat format, std::optional<std::vector<std::string>> ids,
                                std::string path) {
  auto rendered = co_await export_text(db, format, std::move(ids));
  // The lambda holds references to `path` and `rendered`; both live in this coroutine's frame,
  // which lasts until the awaited work is done.
  auto write = [&] { replace_file(path, rendered.text); };
  co_await run_blocking(write);
  co_return rendered.count;
}

}  // namespace spindlecrest
