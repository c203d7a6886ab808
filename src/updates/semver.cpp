/*
 * Parses a version by cutting from the right: build metadata first, then the pre-release, until
 * only the three numbers are left. Each cut checks its identifiers and shortens the text, so later
 * steps see just what remains. A malformed piece at any step gives nothing, with no partial
 * result.
 */
#include "updates/semver.hpp"

#include <charconv>

namespace spindlecrest::updates {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Rejects "" and "01" but takes "0"; from_chars reports a value too large for 64 bits, which
  // fails as well.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers; pre-release numeric identifiers carry no leading zero.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    auto id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!is_ident_char(c)) return std::nullopt;
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Cuts "{sep}identifiers" off the end of `text` into `out`; false when they are malformed.
bool take_suffix(std::string_view& text, char sep, bool pre_release, std::vector<std::string>& out) {
  auto at = text.find(sep);
  if (at == std::string_view::npos) return true;
  auto ids = identifiers(text.substr(at + 1), pre_release);
  if (!ids) return false;
  out = std::move(*ids);
  text = text.substr(0, at);
  return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The "+" goes first because build identifiers may hold hyphens: in "1.0.0+a-b" the other order
  // would cut at the hyphen inside the metadata.
  if (!take_suffix(text, '+', false, v.build) || !take_suffix(text, '-', true, v.pre)) return std::nullopt;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

bool is_other_version(const SemVer& running, const SemVer& offered) { return !(running == offered); }

}  // namespace spindlecrest::updates
