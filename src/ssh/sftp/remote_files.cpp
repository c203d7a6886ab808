/*
 * Carries out the file browser's actions as sequences of SFTP requests. Requests whose failure
 * matters go through checked, which turns an SftpError into the error shown to the user; the stat
 * calls made only to look something up handle failure themselves. Listing resolves the folder,
 * reads it, classifies each entry and sorts the result. Removal walks a tree with its own stack,
 * deleting files on the way and folders at the end. Requests use the server's raw name bytes,
 * while listings and several error texts carry a valid UTF-8 form.
 */
#include "ssh/sftp/remote_files.hpp"

#include <algorithm>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "ssh/sftp/session_sftp.hpp"

namespace spindlecrest::ssh::sftp {

std::string_view entry_kind_name(SftpEntryKind kind) {
  switch (kind) {
    case SftpEntryKind::File: return "file";
    case SftpEntryKind::Dir: return "dir";
    case SftpEntryKind::Symlink: return "symlink";
    case SftpEntryKind::Other: break;
  }
  // Reached by Other and by a value outside the enum.
  return "other";
}

Json to_json(const SftpEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["kind"] = entry_kind_name(e.kind);
  j["size"] = e.size;
  // The key is present even when the server sent no time, with null as its value; the same goes
  // for permissions. A missing size, in contrast, shows as 0.
  j["modified"] = e.modified ? Json(*e.modified) : Json(nullptr);
  j["permissions"] = e.permissions ? Json(*e.permissions) : Json(nullptr);
  return j;
}

Json to_json(const SftpListing& listing) {
  Json entries = Json::array();
  for (const auto& e : listing.entries) entries.push_back(to_json(e));
  Json j = Json::object();
  j["path"] = listing.path;
  j["entries"] = std::move(entries);
  return j;
}

bool compare_entries(const SftpEntry& a, const SftpEntry& b) {
  bool ad = a.kind == SftpEntryKind::Dir, bd = b.kind == SftpEntryKind::Dir;
  if (ad != bd) return ad;
  // Names that differ only in case compare as equal, so their order is left to the sort.
  return unicode_lower(a.name) < unicode_lower(b.name);
}

namespace {

// Requests whose failure the user sees: every failure as sftp_error_message says, naming `path`.
template <class T>
Task<T> checked(Task<T> request, std::string path) {
  try {
    // Only SftpError is translated; other exceptions pass through unchanged.
    co_return co_await std::move(request);
  } catch (const SftpError& e) {
    throw sftp_error_message(e, path);
  }
}

Task<void> checked(Task<void> request, std::string path) {
  try {
    co_await std::move(request);
  } catch (const SftpError& e) {
    throw sftp_error_message(e, path);
  }
}

// A removal walks at most this deep and this many entries in all.
constexpr std::size_t kMaxRemovalDepth = 512;
constexpr std::size_t kMaxRemovalEntries = 1000000;

// Following these in a removal would read the same folder again or climb to its parent.
bool is_dot(const std::string& name) { return name == "." || name == ".."; }
// Joined, such a name would name another file.
bool is_bad_name(const std::string& name) {
  return name.find('/') != std::string::npos || name.find('\0') != std::string::npos;
}

SftpEntryKind kind_of(const Attributes& a) {
  // Without permissions the type bits are 0, which gives Other. A mode of 0100644 is 0x81A4, and
  // its top four bits, 0x8000, mean File.
  switch (a.permissions.value_or(0) & kTypeMask) {
    case kTypeFile: return SftpEntryKind::File;
    case kTypeDir: return SftpEntryKind::Dir;
    case kTypeLink: return SftpEntryKind::Symlink;
    default: return SftpEntryKind::Other;
  }
}

}  // namespace

Task<SftpListing> list_remote_folder(std::shared_ptr<SftpClient> client, std::string path) {
  // A blank path means the folder the server starts in; any other path is used as given, spaces
  // included.
  std::string folder = trim_unicode_space(path).empty() ? std::string(".") : path;
  SftpListing listing;
  listing.path = co_await checked(client->realpath(folder), folder);
  auto names = co_await checked(client->read_dir(listing.path), listing.path);
  std::string shown_folder = replace_invalid_utf8(listing.path);
  for (auto& n : names) {
    if (is_dot(n.name) || is_bad_name(n.name)) continue;
    SftpEntry e;
    e.kind = kind_of(n.attrs);
    if (e.kind == SftpEntryKind::Symlink) {
      try {
        auto link = join_remote(listing.path, n.name);
        // stat follows the link, at the cost of one round trip for each. Only the kind changes,
        // and only for a folder: a link to a file stays Symlink, and size, time and permissions
        // remain those from the listing.
        auto target = co_await client->stat(std::move(link));
        if (target.is_dir()) e.kind = SftpEntryKind::Dir;
      } catch (const SftpError&) {
        // A dangling link, or one we may not follow, stays a link.
      }
    }
    e.name = replace_invalid_utf8(n.name);
    e.path = join_remote(shown_folder, e.name);
    e.size = n.attrs.size.value_or(0);
    if (n.attrs.mtime) e.modified = *n.attrs.mtime;
    // Drops the type bits: 0100644 becomes 0644, which is 420 in the JSON.
    if (n.attrs.permissions) e.permissions = *n.attrs.permissions & 07777;
    listing.entries.push_back(std::move(e));
  }
  // Replaced only now, since the requests in the loop need the raw path.
  listing.path = shown_folder;
  // Stable, so names that compare as equal keep the server's order.
  std::stable_sort(listing.entries.begin(), listing.entries.end(), compare_entries);
  co_return listing;
}

Task<void> make_remote_folder(std::shared_ptr<SftpClient> client, std::string path) {
  co_await checked(client->mkdir(path), path);
}

Task<void> rename_remote(std::shared_ptr<SftpClient> client, std::string from, std::string to) {
  bool exists = false;
  try {
    co_await client->stat(to);
    exists = true;
  } catch (const SftpError&) {
    // No such file means go on; any other failure of the check too.
  }
  // Only a stat that succeeds stops the rename; after a failed one, the rename itself reports what
  // is wrong.
  if (exists) throw AppError::validation(to + " already exists");
  co_await checked(client->rename(from, to), from);
}

Task<void> remove_remote(std::shared_ptr<SftpClient> client, std::string path) {
  // lstat does not follow links, so a link to a folder takes the branch below and its target is
  // left alone.
  auto attrs = co_await checked(client->lstat(path), path);
  if (!attrs.is_dir()) {
    co_await checked(client->remove(path), path);
    co_return;
  }
  // Folders still to read with their depth, and those read, removed last in reverse.
  std::vector<std::pair<std::string, std::size_t>> pending{{path, 0}};
  std::vector<std::string> folders;
  std::size_t entries = 0;
  while (!pending.empty()) {
    // Moved into a pair of its own before the pop, because adding children may reallocate pending.
    auto [current, depth] = std::move(pending.back());
    pending.pop_back();
    auto names = co_await checked(client->read_dir(current), current);
    for (auto& n : names) {
      if (is_dot(n.name)) continue;
      // A listing can leave such an entry out, but a removal stops. Files deleted before this or
      // another error stay deleted.
      if (is_bad_name(n.name))
        throw AppError::ssh("The server listed an invalid name in " + replace_invalid_utf8(current));
      // Counts files and folders over the whole tree, without the starting folder.
      if (++entries > kMaxRemovalEntries) {
        throw AppError::ssh("More than 1,000,000 entries to remove (remove the folder from a terminal): " +
                            replace_invalid_utf8(path));
      }
      auto child = join_remote(current, n.name);
      if (n.attrs.is_dir()) {
        // The starting folder has depth 0, so one at depth 512 is still read and one at 513 is
        // refused.
        if (depth + 1 > kMaxRemovalDepth) {
          throw AppError::ssh("Folders nested more than 512 deep (remove the folder from a terminal): " +
                              replace_invalid_utf8(path));
        }
        pending.emplace_back(std::move(child), depth + 1);
      } else {
        co_await checked(client->remove(child), child);
      }
    }
    // Moved last, as the loop above still needs the path for joining and for errors.
    folders.push_back(std::move(current));
  }
  // A folder is recorded before anything inside it, so the reverse order empties parents first.
  // For a holding b and c, the record is a, a/c, a/b, and the removal runs a/b, a/c, a.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) co_await checked(client->rmdir(*it), *it);
}

}  // namespace spindlecrest::ssh::sftp
