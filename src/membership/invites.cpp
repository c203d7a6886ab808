#include "membership/invites.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "crypto/crypto.hpp"
#include "db/users.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "net/node/status.hpp"
#include "oplog/team_id.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::membership {

namespace {

constexpr std::string_view kSecretLabel = "spindlecrest/invite/v1";
constexpr std::int64_t kHourMs = 3'600'000;

constexpr std::string_view kNotAnInvite =
    "That isn't a Spindlecrest invite. Paste the whole spindlecrest://invite link.";
constexpr std::string_view kLinkPrefix = "spindlecrest://invite";

AppError not_an_invite() { return AppError::validation(std::string(kNotAnInvite)); }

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
  if (!is_valid_utf8(out)) throw not_an_invite();
  return out;
}

bool is_secret_text(std::string_view secret) {
  if (secret.size() != 32) return false;
  for (char c : secret) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

}  // namespace

InviteLink parse_invite_link(std::string_view text) {
  text = trim_pasted(text);
  std::string_view query = text;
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
        link.secret = ascii_lower(value);
      } else if (key == "role") {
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

InviteRow read_invite_row(const db::Row& row) {
  InviteRow r;
  r.id = row.get<std::string>("id");
  r.team_id = row.get<std::string>("team_id");
  r.role = row.get<std::string>("role");
  r.secret_hash = row.get<db::Blob>("secret_hash");
  r.created_at = row.get<std::int64_t>("created_at");
  r.expires_at = row.get<std::int64_t>("expires_at");
  r.revoked = row.get<bool>("revoked");
  r.used_by = row.get<std::optional<std::string>>("used_by");
  r.used_by_name = row.get<std::optional<std::string>>("used_by_name");
  r.used_at = row.get<std::optional<std::int64_t>>("used_at");
  return r;
}

std::optional<Json> invite_json(const InviteRow& row) {
  auto role = parse_role(row.role);
  if (!role) return std::nullopt;
  return Json{{"id", row.id},
              {"teamId", row.team_id},
              {"role", role_text(*role)},
              {"createdAt", row.created_at},
              {"expiresAt", row.expires_at},
              {"revoked", row.revoked},
              {"usedByName", row.used_by_name ? Json(*row.used_by_name) : Json(nullptr)},
              {"usedAt", row.used_at ? Json(*row.used_at) : Json(nullptr)}};
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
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
  std::string out = "spindlecrest://invite?v=1&team=" + percent_encode(link.team_id) +
                    "&id=" + percent_encode(link.invite_id) + "&secret=" + link.secret;
  if (link.role) out += "&role=" + std::string(role_text(*link.role));
  if (link.expires_at) out += "&exp=" + std::to_string(*link.expires_at);
  out += "&name=" + percent_encode(link.team_name) + "&from=" + percent_encode(link.from) +
         "&peer=" + percent_encode(link.peer);
  return out;
}

std::array<std::uint8_t, 32> invite_secret_hash(std::string_view secret) {
  std::vector<std::uint8_t> input(kSecretLabel.begin(), kSecretLabel.end());
  input.push_back(0);
  input.insert(input.end(), secret.begin(), secret.end());
  return sha256(input);
}

Task<Json> create_invite(AppState& state, std::string team_id, Role role, std::int64_t hours) {
  auto peer = co_await net::share_address(state.net);
  if (!peer) throw AppError::validation("Turn on peer networking first: the invite tells the new member how to reach you");
  co_await db::require_admin(*state.db, team_id);
  if (hours < 1 || hours > 168) throw AppError::validation("An invite lasts between 1 hour and 7 days");
  auto team = co_await db::find_team(*state.db, team_id);
  auto identity = state.vault->vault_identity();
  auto user = co_await db::get_user(*state.db, identity->user_id);

  SecretArray<16> raw;
  random_bytes({raw.data(), raw.size()});
  const std::string secret = to_hex(raw.span());
  const std::string id = new_ulid_string();
  const std::int64_t created_at = now_ms();
  const std::int64_t expires_at = created_at + hours * kHourMs;
  const auto hash = invite_secret_hash(secret);
  auto row = co_await state.db->query_one(
      "INSERT INTO team_invites (id, team_id, role, secret_hash, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?)"
      " RETURNING " + std::string(kInviteColumns),
      id, team_id, role_text(role), db::Blob(hash.begin(), hash.end()), created_at, expires_at);
  auto invite = invite_json(read_invite_row(row));
  log::info(log::kMembership, "team {}: invite {} created ({}, {} h)", team_id, id, role_text(role), hours);
  InviteLink link{team_id, id, secret, role, expires_at, team.name, user.display_name, *peer};
  co_return Json{{"invite", *invite}, {"token", invite_link_text(link)}};
}

Task<std::vector<InviteRow>> list_invites(db::Handle& db, std::string team_id) {
  auto rows = co_await db.query("SELECT " + std::string(kInviteColumns) +
                                    " FROM team_invites WHERE team_id = ? ORDER BY created_at DESC, id DESC LIMIT 50",
                                team_id);
  std::vector<InviteRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(read_invite_row(row));
  co_return out;
}

Task<void> revoke_invite(db::Handle& db, std::string id) {
  co_await db.execute("UPDATE team_invites SET revoked = 1 WHERE id = ? AND used_by IS NULL", id);
}

std::string log_safe_text(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

AppError refuse_invite(const InviteContext& context, std::string_view message) {
  log::warn(log::kMembership, "team {}: invite {} from {} ({}) refused: {}", log_safe_text(context.team_id),
            log_safe_text(context.invite_id), log_safe_text(context.display_name), log_safe_text(context.user_id), message);
  return AppError::validation(std::string(message));
}

Role require_invite_role(std::optional<Role> role, const InviteContext& context) {
  if (!role) throw refuse_invite(context, "This invite isn't valid.");
  return *role;
}

}  // namespace spindlecrest::membership
