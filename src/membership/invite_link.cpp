/*
 * Writes an invite as a query string of percent-encoded fields and reads a pasted one back. The
 * reader strips what surrounds the link, checks the prefix if there is one, then walks the pairs
 * and decodes each value. The required fields are checked once at the end, so pairs may come in
 * any order and every failure gives the same message.
 */
#include "membership/invite_link.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "oplog/team_id.hpp"

namespace spindlecrest::membership {

namespace {

constexpr std::string_view kNotAnInvite =
    "That isn't a Spindlecrest invite. Paste the whole spindlecrest://invite link.";
constexpr std::string_view kLinkPrefix = "spindlecrest://invite";

AppError not_an_invite() { return AppError::validation(std::string(kNotAnInvite)); }

// The wrapper characters need not be paired: a lone quote or bracket left at one end by a partial
// copy is removed too.
std::string_view trim_pasted(std::string_view text) {
  text = trim_unicode_space(text);
  auto wrapper = [](char c) { return c == '<' || c == '>' || c == '"'; };
  while (!text.empty() && wrapper(text.front())) text.remove_prefix(1);
  while (!text.empty() && wrapper(text.back())) text.remove_suffix(1);
  return text;
}

// "+" is a space, "%XX" a byte; anything else after "%" fails, and so do bytes that are not UTF-8.
std::string decode_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the value, so "%" and "%4" at the end fail. "%41" gives 4 * 16
      // + 1 = 65, the letter A.
      if (i + 2 >= value.size()) throw not_an_invite();
      const int hi = hex_digit_value(value[i + 1]);
      const int lo = hex_digit_value(value[i + 2]);
      if (hi < 0 || lo < 0) throw not_an_invite();
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked on the whole result, because one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!is_valid_utf8(out)) throw not_an_invite();
  return out;
}

// The length matches create_invite, which writes 16 random bytes as hex.
bool is_secret_text(std::string_view secret) {
  if (secret.size() != 32) return false;
  for (char c : secret) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // The unsigned value is needed for bytes above 0x7F, which could be negative as char and would
    // not format as two hex digits. A space becomes "%20" and "+" becomes "%2B", so decode_value
    // does not turn a real plus into a space.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string invite_link_text(const InviteLink& link) {
  // The secret goes in unencoded, since hex digits need no escaping.
  std::string out = "spindlecrest://invite?v=1&team=" + percent_encode(link.team_id) +
                    "&id=" + percent_encode(link.invite_id) + "&secret=" + link.secret;
  if (link.role) out += "&role=" + std::string(role_text(*link.role));
  if (link.expires_at) out += "&exp=" + std::to_string(*link.expires_at);
  out += "&name=" + percent_encode(link.team_name) + "&from=" + percent_encode(link.from) +
         "&peer=" + percent_encode(link.peer);
  return out;
}

InviteLink parse_invite_link(std::string_view text) {
  text = trim_pasted(text);
  std::string_view query = text;
  // Without a "?" the whole text is taken as the query; text that is no query then fails the
  // required-field check below.
  if (auto mark = text.find('?'); mark != std::string_view::npos) {
    if (ascii_lower(text.substr(0, mark)) != kLinkPrefix) throw not_an_invite();
    query = text.substr(mark + 1);
  }
  InviteLink link;
  while (true) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      // The value is decoded before the key is looked at, so a broken escape fails the link even
      // under an unknown key. Only the first "=" splits, and when a key is repeated the last value
      // wins.
      const std::string value = eq == std::string_view::npos ? std::string() : decode_value(pair.substr(eq + 1));
      if (key == "team") {
        link.team_id = value;
      } else if (key == "id") {
        link.invite_id = value;
      } else if (key == "name") {
        link.team_name = value;
      } else if (key == "from") {
        link.from = value;
      } else if (key == "peer") {
        link.peer = value;
      } else if (key == "secret") {
        // Lower-cased because invite_secret_hash works on the text, where "AB" and "ab" would hash
        // differently.
        link.secret = ascii_lower(value);
      } else if (key == "role") {
        // An unknown role leaves the field empty and does not fail the link.
        link.role = parse_role(value);
      } else if (key == "exp") {
        link.expires_at = parse_decimal_i64(value);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!is_secret_text(link.secret) || !oplog::is_shared_team(link.team_id) || link.invite_id.empty() ||
      link.peer.empty()) {
    throw not_an_invite();
  }
  return link;
}

}  // namespace spindlecrest::membership
