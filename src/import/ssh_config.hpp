// The OpenSSH client configuration reader: host blocks with their options, Include, and the
// resolution of every concrete alias into an import candidate. Nothing in a file makes it fail:
// problems become warnings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/candidate.hpp"
#include "import/include.hpp"

namespace spindlecrest {

struct ConfigOption {
  std::string keyword;  // lower-cased in ASCII
  std::string value;
  std::string written;  // the keyword as the file spells it, at most kMaxKeywordShown bytes
};

inline constexpr std::size_t kMaxKeywordShown = 40;
// A host's warning lists at most this many options it does not keep, then how many more.
inline constexpr std::size_t kMaxDroppedShown = 12;

struct HostBlock {
  std::vector<std::string> patterns;  // as written; ["*"] for the implicit first block; empty for `match`
  std::vector<ConfigOption> options;
  bool ignored = false;  // opened by `match`, or read through an Include under one
  // The patterns of every Host block whose Include read this block, outermost first: the block
  // applies only to aliases that all of them apply to.
  std::vector<std::vector<std::string>> guards;
};

inline constexpr int kIncludeDepthLimit = 8;

// A file proposes at most kMaxImportHosts hosts. Each takes a host name of at most
// kMaxHostNameBytes (as DNS allows) and at most kMaxHostValueBytes from the file in all (host
// name, user, key path, jump hosts, forwards), so that values shared by many aliases cannot
// multiply; a host over either bound is not proposed. One warning counts each kind left out.
inline constexpr std::size_t kMaxImportHosts = 10'000;
inline constexpr std::size_t kMaxHostNameBytes = 255;
inline constexpr std::size_t kMaxHostValueBytes = 8'192;
// Fewer hosts are read where reading each would compare it with more patterns than this allows in all.
inline constexpr std::size_t kMaxPatternChecks = 20'000'000;

// Appends the blocks of one configuration text, following Include (relative to `base`; none turns
// every Include into a warning) through `files` within `budget`.
void parse_ssh_config(std::string_view text, const std::optional<std::string>& base,
                      const std::optional<std::string>& home, int depth, std::vector<HostBlock>& blocks,
                      std::vector<std::string>& warnings, ConfigFiles& files, IncludeBudget& budget);
// The same on the real file system with a fresh budget.
void parse_ssh_config(std::string_view text, const std::optional<std::string>& base,
                      const std::optional<std::string>& home, int depth, std::vector<HostBlock>& blocks,
                      std::vector<std::string>& warnings);

// A line's arguments as OpenSSH splits them: blanks separate, either quote groups, a backslash
// escapes only quotes, itself and (unquoted) a space, and an unquoted "#" ends the line.
std::vector<std::string> split_config_arguments(std::string_view value);

// True when some positive pattern matches (letter case ignored) and no "!" pattern does.
bool patterns_match(const std::vector<std::string>& patterns, std::string_view alias);
bool block_matches(const HostBlock& block, std::string_view alias);
std::optional<std::string> first_option(const std::vector<HostBlock>& blocks, std::string_view alias,
                                        std::string_view keyword);

struct HostPort {
  std::string host;
  std::uint16_t port;
};
// "[host]:port", "host:port" or a bare port (1 to 65535).
std::optional<HostPort> parse_host_port(std::string_view text);

// A ProxyJump value as `ssh -G` prints it: a last hop written "ssh://[user@]host[:port][/]" becomes
// "[user@]host[:port]"; the hops before it stay as written.
std::string proxy_jump_hops(std::string_view value);

// One candidate per concrete alias, in the order the aliases first appear, within the bounds
// above; forward warnings (one per unsupported line) and, per alias, the options it does not keep
// ("web: not kept: ServerAliveInterval, ...") appended.
std::vector<ImportCandidate> resolve_ssh_hosts(const std::vector<HostBlock>& blocks,
                                               const std::optional<std::string>& home,
                                               std::vector<std::string>& warnings);

// The indices of the blocks that apply to `alias`, in list order: a plain scan, and the indexed
// lookup that resolve_ssh_hosts uses (the two must agree).
std::vector<std::size_t> matching_blocks_scan(const std::vector<HostBlock>& blocks, std::string_view alias);
class BlockIndex {
 public:
  explicit BlockIndex(const std::vector<HostBlock>& blocks);
  ~BlockIndex();
  std::vector<std::size_t> matching(std::string_view alias) const;
  // The patterns one call of matching() may compare an alias with, at most.
  std::size_t patterns_per_alias() const { return scanned_patterns_ + 1; }

 private:
  struct Prepared;
  std::vector<Prepared> prepared_;
  std::vector<std::size_t> scanned_;                             // blocks with wildcards, guards or only negations
  std::vector<std::pair<std::u32string, std::size_t>> literal_;  // sorted by folded pattern
  std::size_t scanned_patterns_ = 0;
};

}  // namespace spindlecrest
