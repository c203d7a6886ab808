// SemVer 2.0.0 versions: parsing and the "other version" test of the update checker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spindlecrest::updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
  bool operator==(const SemVer&) const = default;
};

// Nothing unless `text` is a SemVer 2.0.0 version (no leading "v", no white space).
std::optional<SemVer> parse_semver(std::string_view text);

// An offered version counts as an update when it differs from the running one in any part,
// build metadata included; a lower version is one too.
bool is_other_version(const SemVer& running, const SemVer& offered);

}  // namespace spindlecrest::updates
