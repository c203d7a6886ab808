// Remote OS ids: recognising them in "uname -s; cat /etc/os-release" output, and the user's choice.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "db/pool.hpp"

namespace spindlecrest {

inline constexpr std::array<std::string_view, 31> kOsIds = {
    "ubuntu",   "debian",   "rhel",      "fedora",    "centos",  "rocky",       "almalinux", "oracle",
    "amazon",   "opensuse", "suse",      "arch",      "manjaro", "endeavouros", "alpine",    "gentoo",
    "nixos",    "void",     "slackware", "linuxmint", "pop",     "elementary",  "zorin",     "kali",
    "raspbian", "linux",    "macos",     "freebsd",   "openbsd", "netbsd",      "windows"};

// One of the ids for an os-release ID word (aliases such as "ol" or "amzn" included); "linux"
// and anything unknown give none.
std::optional<std::string> normalize_os_id(std::string_view word);

struct OsRelease {
  std::optional<std::string> id;
  std::optional<std::string> name;  // at most 100 characters
};
OsRelease parse_os_release(std::string_view output, std::string_view error_output);

// Sets (or with none clears, with the detection time) the user's OS choice of every connection
// in one transaction. Validation "Unknown OS {}"; an id that is no connection fails and rolls back.
Task<void> set_os_override(db::Pool& pool, std::vector<std::string> ids, std::optional<std::string> os);

}  // namespace spindlecrest
