/*
 * Parses ssh_config text into an ordered list of blocks, then resolves each concrete alias against
 * that list. The parser recurses through Include files and appends to one shared list; guards
 * record which Host lines an included block sits under. Block order carries meaning, since the
 * first value found for a keyword wins, so the lookups return block positions in ascending order.
 * Resolution builds a BlockIndex over the finished list, which must not change while the index and
 * the option pointers are in use. Limits on reads, depth, pattern checks and value sizes bound the
 * work, and reaching one produces a warning.
 */
#include "import/ssh_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_set>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "import/home.hpp"
#include "ssh/host_patterns.hpp"

namespace spindlecrest {

namespace {

// Touches A to Z alone, so the bytes of multi-byte UTF-8 characters pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowered(a) == ascii_lowered(b);
}

// Length of the code point at `i` when it is white space, else 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<std::uint8_t>(s[i]);
  if (c < 0x80) return is_unicode_space(c) ? 1 : 0;
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // A broken or truncated sequence counts as ordinary text, and callers then step over it byte by
  // byte.
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return 0;
  // The mask keeps the payload bits of the lead byte. For E3 80 80, `len` is 3 and the mask 0x0F,
  // leaving 3; two shifts by six bits give 0x3000.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return is_unicode_space(cp) ? len : 0;
}

// Expects a keyword that is already lower-cased.
bool is_forward_keyword(std::string_view k) {
  return k == "localforward" || k == "remoteforward" || k == "dynamicforward";
}

bool is_wildcard(std::string_view p) { return p.find_first_of("*?") != std::string_view::npos; }

// Whether a context's patterns apply to every alias, so an Include under it needs no guard.
bool matches_everything(const std::vector<std::string>& patterns) { return patterns.size() == 1 && patterns[0] == "*"; }

// The state of one parse across all nested files. Its members refer to the caller's objects, and
// parse, line_of and include call each other recursively on the same instance.
struct Reader {
  const std::optional<std::string>& base;
  const std::optional<std::string>& home;
  std::vector<HostBlock>& blocks;
  std::vector<std::string>& warnings;
  ConfigFiles& files;
  IncludeBudget& budget;

  // What the blocks opened at this level inherit from the Include that reads them.
  struct Level {
    int depth;
    // One pattern list for each enclosing Host line that restricts the Include; an alias has to
    // satisfy all of them.
    std::vector<std::vector<std::string>> guards;
    // Set when the Include stands under a Match block, so that blocks from the included file stay
    // out as well.
    bool ignored;
    std::string file;  // empty for the top-level text
  };
  // Include lines already reported as too deep: a file read many times warns once per line.
  std::set<std::pair<std::string, std::size_t>> too_deep;
  // A nested parse overwrites this, so include reads it before descending.
  std::size_t line_number = 0;

  void store(const Level& level, std::string keyword, std::string value, std::string_view written) {
    // Options ahead of the first Host line apply to all hosts, so a "*" block is created for them
    // on demand. In an included file they join the block that holds the Include.
    if (blocks.empty()) blocks.push_back(HostBlock{{"*"}, {}, level.ignored, level.guards});
    // Cutting the spelling by bytes can split a character, hence lossy_utf8 after the cut.
    blocks.back().options.push_back(
        {std::move(keyword), std::move(value), lossy_utf8(written.substr(0, kMaxKeywordShown))});
  }

  void warn_once_about_match() {
    for (const auto& w : warnings) {
      if (w.find("Match") != std::string::npos) return;
    }
    warnings.push_back("`Match` blocks are not imported");
  }

  void include(const Level& level, const std::vector<std::string>& args) {
    if (!base) {
      warnings.push_back("`Include` directives were skipped");
      return;
    }
    // Once the budget is spent, later Include lines do nothing, while the other lines of the open
    // files are still parsed.
    if (budget.stopped) return;
    // Also ends a file that includes itself, directly or through others.
    if (level.depth >= kIncludeDepthLimit) {
      if (too_deep.emplace(level.file, line_number).second) warnings.push_back("`Include` nesting too deep; stopped");
      return;
    }
    // The block in force at this line; with none yet, the implicit one.
    HostBlock context = blocks.empty() ? HostBlock{{"*"}, {}, level.ignored, level.guards} : HostBlock{};
    if (!blocks.empty()) {
      // The options are left out on purpose of the copy: pushed back after an included file, the
      // context collects just the lines that follow.
      const HostBlock& last = blocks.back();
      context.patterns = last.patterns;
      context.guards = last.guards;
      context.ignored = last.ignored;
    }
    Level inner{level.depth + 1, context.guards, context.ignored, {}};
    // With "Include" under "Host *.lan", an included "Host db.lan db.org" block gets the guard
    // "*.lan". It then applies to db.lan and not to db.org.
    if (!matches_everything(context.patterns)) inner.guards.push_back(context.patterns);
    for (const auto& arg : args) {
      for (const auto& path : expand_include(arg, *base, home, files, budget)) {
        if (budget.stopped) break;
        if (budget.reads == IncludeBudget::kMaxReads) {
          budget.stopped = true;
          break;
        }
        // Counted before the read, so failed reads and repeated reads of one file use up the
        // budget too.
        ++budget.reads;
        FileRead read = files.read(path);
        if (!read.bytes) {
          warnings.push_back(fmt::format("Could not read {}: {}", path, read.error));
          continue;
        }
        if (!is_valid_utf8(*read.bytes)) {
          warnings.push_back(fmt::format("Could not read {}: {}", path, "not valid UTF-8"));
          continue;
        }
        const std::size_t before = blocks.size();
        inner.file = path;
        parse(*read.bytes, inner);
        // The lines after the Include belong to the including block again.
        if (blocks.size() > before) blocks.push_back(context);
      }
      // Outside the inner loop because expand_include shares the budget and may stop it without
      // returning a path.
      if (budget.stopped) {
        stopped_warning();
        return;
      }
    }
  }

  // Each enclosing Include reaches this while the recursion unwinds, so the text is added just
  // once.
  void stopped_warning() {
    const std::string text = "`Include` read too many files; stopped";
    if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) warnings.push_back(text);
  }

  void parse(std::string_view text, const Level& level) {
    std::size_t start = 0;
    std::size_t number = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The count is local to this text. After an Include returns, the next line sets the shared
      // number correctly again.
      line_number = ++number;
      line_of(trim_unicode_space(line), level);
      if (end == text.size()) break;
    }
  }

  void line_of(std::string_view line, const Level& level) {
    if (line.empty() || line.front() == '#') return;
    // The keyword ends at "=" or white space, so "Port 22", "Port=22" and "Port = 22" read alike.
    // In the last one `k` stops at 4 and `v` at 7.
    std::size_t k = 0;
    while (k < line.size() && line[k] != '=' && space_at(line, k) == 0) ++k;
    // A keyword with nothing after it has no effect.
    if (k == line.size()) return;
    const std::string keyword = ascii_lowered(line.substr(0, k));
    std::size_t v = k;
    while (v < line.size()) {
      if (line[v] == '=') {
        ++v;
      } else if (std::size_t n = space_at(line, v)) {
        v += n;
      } else {
        break;
      }
    }
    auto args = split_config_arguments(line.substr(v));
    if (keyword == "host") {
      // A Host line without names yields an empty pattern list. Such a block matches nothing, yet
      // it still collects the options below it.
      blocks.push_back(HostBlock{std::move(args), {}, level.ignored, level.guards});
    } else if (keyword == "match") {
      warn_once_about_match();
      // The ignored block catches the options of the Match section, which would otherwise be added
      // to the Host block before it.
      blocks.push_back(HostBlock{{}, {}, true, level.guards});
    } else if (keyword == "include") {
      include(level, args);
    } else if (is_forward_keyword(keyword)) {
      // A forward needs its listening side and its destination, so the arguments are kept
      // together. Joining them with single blanks lets parse_forward split them again.
      std::string joined;
      for (const auto& a : args) {
        if (!joined.empty()) joined += ' ';
        joined += a;
      }
      if (!joined.empty()) store(level, keyword, std::move(joined), line.substr(0, k));
    } else if (!args.empty()) {
      // Other keywords keep their first argument: "User ann bob" stores "ann". An empty value is
      // not stored, so it cannot hide a later one.
      store(level, keyword, std::move(args.front()), line.substr(0, k));
    }
  }
};

// Expands "%" followed by one of `tokens`' letters; other tokens stay as written. Stops once the
// text is longer than `limit`.
std::string expand_tokens(std::string_view text, const std::vector<std::pair<char, std::optional<std::string>>>& tokens,
                          std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  // A token is appended whole, so the result may exceed the limit. Callers compare its size with
  // the same limit to notice that the text was too long.
  for (std::size_t i = 0; i < text.size() && out.size() <= limit; ++i) {
    if (text[i] != '%' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char t = text[i + 1];
    // Both signs are consumed, so "%%h" ends as "%h" and not as the host.
    if (t == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    auto it = std::find_if(tokens.begin(), tokens.end(), [&](const auto& p) { return p.first == t; });
    // Just the "%" is copied here; the letter follows in the next round as plain text.
    if (it == tokens.end() || !it->second) {
      out.push_back('%');
      continue;
    }
    // The inserted value is not scanned again, so a "%" inside an alias or user name stays as it
    // is.
    out += *it->second;
    ++i;
  }
  return out;
}

// Accepts 1 to 65535 with an optional leading "+": "+080" gives 80, while "0", "+" and "65536"
// give nothing.
std::optional<std::uint16_t> parse_forward_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Leading zeros do not count ("008080" is 8080, as OpenSSH reads it).
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // At most five digits remain, so the sum stays below 100000 and cannot overflow.
  if (s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Splits at runs of Unicode white space and returns no empty pieces. The views point into `s`.
std::vector<std::string_view> split_blank(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space_at(s, i) != 0) i += space_at(s, i);
    std::size_t j = i;
    while (j < s.size() && space_at(s, j) == 0) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "8080 db:5432" gives an empty bind host, port 8080 and the destination db at 5432. A dynamic
// forward takes one token, the other kinds exactly two. Forms that do not fit give nullopt, which
// the caller reports.
std::optional<PortForward> parse_forward(ForwardKind kind, std::string_view value) {
  const auto tokens = split_blank(value);
  if (tokens.empty()) return std::nullopt;
  auto bind = parse_host_port(tokens[0]);
  if (!bind) return std::nullopt;
  PortForward f{kind, bind->host, bind->port, {}, 0};
  if (kind == ForwardKind::Dynamic) {
    if (tokens.size() != 1) return std::nullopt;
  } else {
    if (tokens.size() != 2) return std::nullopt;
    auto dest = parse_host_port(tokens[1]);
    // "8080 5432" fails here because a bare port leaves the destination host empty.
    if (!dest || dest->host.empty() || dest->host.find('/') != std::string::npos) return std::nullopt;
    f.dest_host = dest->host;
    f.dest_port = dest->port;
  }
  try {
    return validate_forward(f);
  } catch (const std::exception&) {
    // A rejected forward must not end the import of the remaining hosts.
    return std::nullopt;
  }
}

// Call it after is_forward_keyword: whatever is neither local nor remote counts as dynamic.
ForwardKind forward_kind_of(std::string_view keyword) {
  if (keyword == "localforward") return ForwardKind::Local;
  if (keyword == "remoteforward") return ForwardKind::Remote;
  return ForwardKind::Dynamic;
}

// A pattern made ready for repeated matching: the leading "!" has moved into `negated`, and the
// text is lower-cased once instead of for each alias.
struct FoldedPattern {
  std::u32string text;
  bool negated;
};

std::vector<FoldedPattern> fold_patterns(const std::vector<std::string>& patterns) {
  std::vector<FoldedPattern> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) {
    const bool negated = !p.empty() && p.front() == '!';
    out.push_back({unicode_lower_code_points(negated ? std::string_view(p).substr(1) : std::string_view(p)), negated});
  }
  return out;
}

// The counterpart of patterns_match for prepared patterns; the two have to follow the same rules.
bool folded_match(const std::vector<FoldedPattern>& patterns, const std::u32string& alias) {
  bool matched = false;
  for (const auto& p : patterns) {
    if (wildcard_match_folded(p.text, alias)) {
      if (p.negated) return false;
      matched = true;
    }
  }
  return matched;
}

}  // namespace

// Splits the value part of a line into arguments with quotes and escapes resolved. `"my key" a#b #
// c` gives `my key` and `a#b`, because "#" opens a comment just at the start of an argument.
// Quotes may begin inside an argument, so `a"b c"d` is `ab cd`, and an unclosed quote runs to the
// end.
std::vector<std::string> split_config_arguments(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    if (s[i] == '#') break;
    std::string arg;
    char quote = 0;
    while (i < n) {
      const char c = s[i];
      // A backslash escapes quotes, another backslash and, outside quotes, a blank. Before other
      // characters it is kept, so `C:\keys` survives.
      if (c == '\\' && i + 1 < n &&
          (s[i + 1] == '\'' || s[i + 1] == '"' || s[i + 1] == '\\' || (quote == 0 && s[i + 1] == ' '))) {
        arg.push_back(s[i + 1]);
        i += 2;
        continue;
      }
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        arg.push_back(c);
      }
      ++i;
    }
    // An argument written as "" leaves nothing and is dropped.
    if (!arg.empty()) out.push_back(std::move(arg));
  }
  return out;
}

// Appends to `blocks`; with a list that is not empty, options ahead of the first Host line would
// join its last block. `files` and `budget` are the caller's and are shared by all nested
// Includes.
void parse_ssh_config(std::string_view text, const std::optional<std::string>& base,
                      const std::optional<std::string>& home, int depth, std::vector<HostBlock>& blocks,
                      std::vector<std::string>& warnings, ConfigFiles& files, IncludeBudget& budget) {
  Reader reader{base, home, blocks, warnings, files, budget};
  reader.parse(text, Reader::Level{depth, {}, false, {}});
}

void parse_ssh_config(std::string_view text, const std::optional<std::string>& base,
                      const std::optional<std::string>& home, int depth, std::vector<HostBlock>& blocks,
                      std::vector<std::string>& warnings) {
  // The file reader and the budget last for this call, so the read limit starts afresh with each
  // top-level text.
  DiskConfigFiles files;
  IncludeBudget budget;
  parse_ssh_config(text, base, home, depth, blocks, warnings, files, budget);
}

// A negated match decides at once, wherever it stands: {"*", "!db"} accepts web and refuses db.
// Negations alone, or an empty list, match nothing.
bool patterns_match(const std::vector<std::string>& patterns, std::string_view alias) {
  bool matched = false;
  for (const auto& p : patterns) {
    const bool negated = !p.empty() && p.front() == '!';
    if (wildcard_match(negated ? std::string_view(p).substr(1) : std::string_view(p), alias)) {
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

// The block's own patterns and each guard must accept the alias; without guards the patterns
// decide.
bool block_matches(const HostBlock& block, std::string_view alias) {
  if (block.ignored || block.patterns.empty() || !patterns_match(block.patterns, alias)) return false;
  return std::all_of(block.guards.begin(), block.guards.end(),
                     [&](const auto& guard) { return patterns_match(guard, alias); });
}

// Blocks are tried in file order and the first value wins, so general "Host *" defaults take
// effect when they come last.
std::optional<std::string> first_option(const std::vector<HostBlock>& blocks, std::string_view alias,
                                        std::string_view keyword) {
  for (const auto& block : blocks) {
    if (!block_matches(block, alias)) continue;
    for (const auto& o : block.options) {
      if (o.keyword == keyword) return o.value;
    }
  }
  return std::nullopt;
}

std::string proxy_jump_hops(std::string_view value) {
  const std::size_t comma = value.rfind(',');
  const std::size_t last = comma == std::string_view::npos ? 0 : comma + 1;
  std::string_view hop = value.substr(last);
  if (!hop.starts_with("ssh://")) return std::string(value);
  hop.remove_prefix(6);
  if (hop.ends_with('/')) hop.remove_suffix(1);
  return std::string(value.substr(0, last)) + std::string(hop);
}

// A bare "8080" gives an empty host. The last colon separates the port, so "a:b:80" has the host
// "a:b"; in brackets, "[a:b]:80" gives the same. An opening bracket without "]:" fails.
std::optional<HostPort> parse_host_port(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t sep = text.find("]:", 1);
    if (sep == std::string_view::npos) return std::nullopt;
    host = text.substr(1, sep - 1);
    port = text.substr(sep + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else {
    port = text;
  }
  auto p = parse_forward_port(port);
  if (!p) return std::nullopt;
  return HostPort{std::string(host), *p};
}

// The plain form of BlockIndex::matching: each block is tested in turn, which yields ascending
// positions without any preparation.
std::vector<std::size_t> matching_blocks_scan(const std::vector<HostBlock>& blocks, std::string_view alias) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (block_matches(blocks[i], alias)) out.push_back(i);
  }
  return out;
}

// The folded form of one block. Ignored or empty blocks get an entry too, so positions here equal
// those in the block list.
struct BlockIndex::Prepared {
  std::vector<FoldedPattern> patterns;
  std::vector<std::vector<FoldedPattern>> guards;
  // A literal block's negated names, sorted: found through the index, it applies unless one is the alias.
  std::vector<std::u32string> negated;
  bool literal = false;
};

BlockIndex::BlockIndex(const std::vector<HostBlock>& blocks) {
  prepared_.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const HostBlock& b = blocks[i];
    Prepared p;
    if (!b.ignored && !b.patterns.empty()) {
      p.patterns = fold_patterns(b.patterns);
      for (const auto& g : b.guards) p.guards.push_back(fold_patterns(g));
      // Without wildcards and guards a block can be found by looking up the name, which spares
      // comparing it with each alias.
      const bool literal = b.guards.empty() && std::none_of(b.patterns.begin(), b.patterns.end(),
                                                            [](const auto& s) { return is_wildcard(s); });
      if (literal) {
        // A literal block with only negations never matches, so it is not entered at all.
        p.literal = true;
        for (const auto& f : p.patterns) {
          if (f.negated) {
            p.negated.push_back(f.text);
          } else {
            // Each name gets its own entry, so one block can appear several times.
            literal_.emplace_back(f.text, i);
          }
        }
        std::sort(p.negated.begin(), p.negated.end());
      } else {
        scanned_.push_back(i);
        // Adds up the patterns one alias may be compared with. A block with two patterns and a
        // guard of three adds five.
        scanned_patterns_ += p.patterns.size();
        for (const auto& g : p.guards) scanned_patterns_ += g.size();
      }
    }
    prepared_.push_back(std::move(p));
  }
  // matching() searches this list by binary search and relies on the order.
  std::sort(literal_.begin(), literal_.end());
}

// Defined here because Prepared is a complete type just in this file.
BlockIndex::~BlockIndex() = default;

std::vector<std::size_t> BlockIndex::matching(std::string_view alias) const {
  const std::u32string folded = unicode_lower_code_points(alias);
  auto applies = [&](std::size_t i) {
    const Prepared& p = prepared_[i];
    // The lookup has already matched a name, so just the negated names can still exclude the
    // block.
    if (p.literal) return !std::binary_search(p.negated.begin(), p.negated.end(), folded);
    if (!folded_match(p.patterns, folded)) return false;
    return std::all_of(p.guards.begin(), p.guards.end(), [&](const auto& g) { return folded_match(g, folded); });
  };
  std::vector<std::size_t> out;
  // The comparison looks at the name alone, so the zero in the key has no influence and all blocks
  // with that name fall into the range.
  auto range = std::equal_range(literal_.begin(), literal_.end(), std::make_pair(folded, std::size_t{0}),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = range.first; it != range.second; ++it) {
    if (applies(it->second)) out.push_back(it->second);
  }
  for (std::size_t i : scanned_) {
    if (applies(i)) out.push_back(i);
  }
  // Named blocks were collected ahead of scanned ones, so sorting restores the file order that
  // "first value wins" needs. "Host web WEB" is found twice for web, and unique removes the
  // repeat.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// Reads like "web: not kept: Compression, LogLevel", in the spelling of the file where one was
// stored. Keywords beyond kMaxDroppedShown are given as a number.
std::string dropped_warning(std::string_view alias, const std::vector<const ConfigOption*>& dropped) {
  std::string out = fmt::format("{}: not kept: ", alias);
  for (std::size_t i = 0; i < dropped.size() && i < kMaxDroppedShown; ++i) {
    if (i > 0) out += ", ";
    out += dropped[i]->written.empty() ? dropped[i]->keyword : dropped[i]->written;
  }
  if (dropped.size() > kMaxDroppedShown) out += fmt::format(" and {} more", dropped.size() - kMaxDroppedShown);
  return out;
}

}  // namespace

// Produces one candidate per concrete alias, in order of first appearance. Wildcard patterns
// supply values but do not become hosts themselves.
std::vector<ImportCandidate> resolve_ssh_hosts(const std::vector<HostBlock>& blocks,
                                               const std::optional<std::string>& home,
                                               std::vector<std::string>& warnings) {
  // Aliases: concrete patterns of live blocks whose guards admit them, first occurrence kept.
  std::vector<std::string> aliases;
  {
    // Holds views into the strings of `blocks`, which stay in place throughout.
    std::unordered_set<std::string_view> seen;
    for (const auto& b : blocks) {
      if (b.ignored) continue;
      for (const auto& p : b.patterns) {
        if (p.empty() || p.front() == '!' || is_wildcard(p)) continue;
        if (!std::all_of(b.guards.begin(), b.guards.end(), [&](const auto& g) { return patterns_match(g, p); })) {
          continue;
        }
        if (seen.insert(p).second) aliases.push_back(p);
      }
    }
  }
  const BlockIndex index(blocks);
  // Every alias is compared with every wildcard block: the hosts read are as many as that work allows.
  const std::size_t most = std::min(kMaxImportHosts, kMaxPatternChecks / index.patterns_per_alias());
  // Taken before the list shrinks, for the warning at the end: 130 aliases with `most` at 100
  // leave out 30.
  const std::size_t left_out = aliases.size() > most ? aliases.size() - most : 0;
  aliases.resize(aliases.size() - left_out);
  std::optional<std::string> local_user;
  // Needed besides `local_user`, since an empty result would otherwise look like a lookup not yet
  // made.
  bool looked_up_user = false;
  std::size_t too_long = 0;
  std::unordered_set<const ConfigOption*> reported_forwards;
  std::vector<ImportCandidate> out;
  out.reserve(aliases.size());
  for (const auto& alias : aliases) {
    // Null means not set yet. The pointers lead into `blocks`, so no value is copied before the
    // size check.
    const std::string *hostname = nullptr, *port = nullptr, *user = nullptr, *identity = nullptr, *jump = nullptr;
    ImportCandidate c;
    c.name = alias;
    std::vector<std::pair<const ConfigOption*, ForwardKind>> forwards;
    std::vector<const ConfigOption*> dropped;
    // The bytes of the values this alias takes, counted as they are found.
    std::size_t taken = 0;
    for (std::size_t i : index.matching(alias)) {
      for (const auto& o : blocks[i].options) {
        // Stops collecting as soon as the total is over the limit. The alias is then skipped as a
        // whole, so the incomplete values are not used.
        if (taken > kMaxHostValueBytes) break;
        const std::string& k = o.keyword;
        // Later values for the same keyword neither replace the first nor count towards the size.
        auto first = [&](const std::string*& slot) {
          if (slot != nullptr) return;
          slot = &o.value;
          taken += o.value.size();
        };
        if (k == "hostname") {
          first(hostname);
        } else if (k == "port") {
          first(port);
        } else if (k == "user") {
          first(user);
        } else if (k == "identityfile") {
          first(identity);
        } else if (k == "proxyjump") {
          first(jump);
        } else if (is_forward_keyword(k)) {
          // Forwards add up across blocks instead of the first one winning.
          forwards.emplace_back(&o, forward_kind_of(k));
          taken += o.value.size();
        } else if (std::none_of(dropped.begin(), dropped.end(),
                                [&](const ConfigOption* d) { return d->keyword == k; })) {
          dropped.push_back(&o);
        }
      }
    }
    // "%h" stands for the alias here: "%h.lan" under web gives "web.lan".
    c.host = hostname != nullptr ? expand_tokens(*hostname, {{'h', alias}}, kMaxHostNameBytes) : alias;
    // Skipped hosts leave before their own warnings are written and appear just in the final
    // count.
    if (taken > kMaxHostValueBytes || c.host.size() > kMaxHostNameBytes) {
      ++too_long;
      continue;
    }
    c.port = port != nullptr ? parse_decimal_i64(*port).value_or(22) : 22;
    if (user != nullptr) c.username = *user;
    // Since the first value wins, an early "none" also hides key files named in later blocks.
    if (identity != nullptr && !iequals_ascii(*identity, "none")) {
      if (!looked_up_user) {
        local_user = local_user_name();
        looked_up_user = true;
      }
      // Host, port and user must be settled by now, as the tokens use them. "%r" falls back to the
      // local user when the config names none.
      const std::string expanded = expand_tokens(*identity,
                                                 {{'d', home},
                                                  {'h', c.host},
                                                  {'n', alias},
                                                  {'p', std::to_string(c.port)},
                                                  {'r', c.username ? c.username : local_user},
                                                  {'u', local_user}},
                                                 kMaxHostValueBytes);
      c.identity_file = expand_tilde(expanded, home);
      // Expanding the tilde can lengthen the path again, so the size is tested once more.
      if (c.identity_file->size() > kMaxHostValueBytes) {
        ++too_long;
        continue;
      }
    }
    if (!dropped.empty()) warnings.push_back(dropped_warning(alias, dropped));
    if (jump != nullptr && !iequals_ascii(*jump, "none")) c.proxy_jump = proxy_jump_hops(*jump);
    for (const auto& [option, kind] : forwards) {
      auto f = parse_forward(kind, option->value);
      if (!f) {
        // Once per line: a shared block's bad line is not repeated for every alias.
        if (reported_forwards.insert(option).second) {
          warnings.push_back(fmt::format("{}: skipped unsupported forward \"{}\"", alias, option->value));
        }
        continue;
      }
      // The same forward inherited from two blocks is kept once.
      if (std::find(c.port_forwards.begin(), c.port_forwards.end(), *f) == c.port_forwards.end()) {
        c.port_forwards.push_back(std::move(*f));
      }
    }
    out.push_back(std::move(c));
  }
  if (too_long > 0) {
    warnings.push_back(fmt::format("Skipped {} host(s) with a host name over {} bytes or settings over {} bytes",
                                   too_long, kMaxHostNameBytes, kMaxHostValueBytes));
  }
  if (left_out > 0) {
    warnings.push_back(fmt::format("Only the first {} hosts were read; {} more were left out", most, left_out));
  }
  return out;
}

}  // namespace spindlecrest
