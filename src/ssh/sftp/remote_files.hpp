// Browsing and changing remote files over a session's SFTP client: list a folder, create a
// folder, rename, remove a file or a whole tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "ssh/sftp/client.hpp"

namespace spindlecrest::ssh::sftp {

enum class SftpEntryKind { File, Dir, Symlink, Other };
std::string_view entry_kind_name(SftpEntryKind kind);

struct SftpEntry {
  std::string name;
  std::string path;
  SftpEntryKind kind = SftpEntryKind::Other;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;
  std::optional<std::uint32_t> permissions;
};

struct SftpListing {
  std::string path;
  std::vector<SftpEntry> entries;
};

Json to_json(const SftpEntry& entry);
Json to_json(const SftpListing& listing);

// Folders first; then by the lower-cased name's UTF-8 bytes.
bool compare_entries(const SftpEntry& a, const SftpEntry& b);

// All of these throw AppError: the texts of sftp_error_message for failed requests.
Task<SftpListing> list_remote_folder(std::shared_ptr<SftpClient> client, std::string path);
Task<void> make_remote_folder(std::shared_ptr<SftpClient> client, std::string path);
// Validation "{to} already exists" when `to` is there.
Task<void> rename_remote(std::shared_ptr<SftpClient> client, std::string from, std::string to);
// A folder goes with everything in it; a link, even to a folder, alone.
Task<void> remove_remote(std::shared_ptr<SftpClient> client, std::string path);

}  // namespace spindlecrest::ssh::sftp
