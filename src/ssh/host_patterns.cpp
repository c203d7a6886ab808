/*
 * Matches a host and port against comma-separated pattern lists, and text against single wildcard
 * patterns. host_patterns_match splits the list and hands each item to item_matches, which peels
 * off a bracketed port and passes the rest to wildcard_match. Both wildcard entry points end in
 * the same walk loop, which sees its input only through accessors, so ASCII bytes and folded code
 * points share one algorithm.
 */
#include "ssh/host_patterns.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/text.hpp"

namespace spindlecrest {

namespace {

// "+"? digits, at most 65535.
std::optional<std::uint32_t> parse_port_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so v never passes 655359 and cannot wrap, however long the text is.
    if (v > 65535) return std::nullopt;
  }
  return v;
}

bool item_matches(std::string_view item, std::string_view host, std::uint16_t port) {
  if (!item.empty() && item.front() == '[') {
    std::string_view inner = item.substr(1);
    // The last "]:" is the split, so "[::1]:22" gives "::1" and "22". Without one the brackets are
    // matched as ordinary characters.
    std::size_t sep = inner.rfind("]:");
    if (sep == std::string_view::npos) return wildcard_match(item, host);
    auto want = parse_port_text(inner.substr(sep + 2));
    return want && *want == port && wildcard_match(inner.substr(0, sep), host);
  }
  return wildcard_match(item, host);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char32_t ascii_lower(char c) { return static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// `*` and `?` over two lower-cased sequences of code points, read through `pat` and `txt`.
template <class P, class T>
bool walk(std::size_t pat_size, std::size_t txt_size, P pat, T txt) {
  std::size_t p = 0, t = 0, m = 0;
  std::optional<std::size_t> star;
  while (t < txt_size) {
    if (p < pat_size && (pat(p) == '?' || pat(p) == txt(t))) {
      ++p;
      ++t;
    } else if (p < pat_size && pat(p) == '*') {
      star = p;
      m = t;
      ++p;
    } else if (star) {
      // Let the last star take one more character and retry. For "a*bc" on "abbc", c fails against
      // the second b, so p returns to b, t becomes 2, and "bc" then matches.
      p = *star + 1;
      t = ++m;
    } else {
      return false;
    }
  }
  while (p < pat_size && pat(p) == '*') ++p;
  return p == pat_size;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // For ASCII the full mapping is A-Z to a-z, so the common case needs no conversion.
  if (is_ascii(pattern) && is_ascii(text)) {
    return walk(
        pattern.size(), text.size(), [&](std::size_t i) { return ascii_lower(pattern[i]); },
        [&](std::size_t i) { return ascii_lower(text[i]); });
  }
  return wildcard_match_folded(unicode_lower_code_points(pattern), unicode_lower_code_points(text));
}

bool wildcard_match_folded(std::u32string_view pat, std::u32string_view txt) {
  return walk(
      pat.size(), txt.size(), [&](std::size_t i) { return pat[i]; }, [&](std::size_t i) { return txt[i]; });
}

bool host_patterns_match(std::string_view patterns, std::string_view host, std::uint16_t port) {
  bool matched = false;
  while (true) {
    std::size_t comma = patterns.find(',');
    std::string_view item = trim_unicode_space(patterns.substr(0, comma));
    if (!item.empty()) {
      bool negated = item.front() == '!';
      if (negated) item.remove_prefix(1);
      if (item_matches(item, host, port)) {
        // A negated match decides at once, even after a plain one: "*.example.com,!db.example.com"
        // rejects db.example.com. Hence a plain match is only noted until the list ends.
        if (negated) return false;
        matched = true;
      }
    }
    if (comma == std::string_view::npos) break;
    patterns.remove_prefix(comma + 1);
  }
  return matched;
}

}  // namespace spindlecrest
