#include "oplog/access.hpp"

#include <algorithm>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "oplog/team_id.hpp"

namespace spindlecrest::oplog {

namespace {

// A payload that is not a JSON object reads as an object with no fields.
Json payload_object(const std::string& text) {
  try {
    Json j = parse_json(text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return Json::object();
}

std::optional<std::array<std::uint8_t, 32>> decode_key(const Json& payload, const char* field) {
  auto it = payload.find(field);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  if (!from_hex_into(it->get_ref<const std::string&>(), key)) return std::nullopt;
  return key;
}

bool same_key(const std::vector<std::uint8_t>& stored, const std::array<std::uint8_t, 32>& key) {
  return stored.size() == 32 && std::equal(stored.begin(), stored.end(), key.begin());
}

bool earlier(std::string_view hlc_a, std::string_view op_a, std::string_view hlc_b, std::string_view op_b) {
  if (hlc_a != hlc_b) return hlc_a < hlc_b;
  return op_a < op_b;
}

bool is_founder_op(const Op& op, const std::string& tag, const UserKeys& users) {
  Json payload = payload_object(op.payload_json);
  auto ed = decode_key(payload, "ed25519_pubkey");
  auto x = decode_key(payload, "x25519_pubkey");
  if (!ed || !x) return false;
  if (op.author_user_id != op.record_id) return false;
  if (founder_tag(*ed) != tag) return false;
  if (auto known = users.find(op.author_user_id); known != users.end() && !same_key(known->second, *ed)) return false;
  return verify_op(op, *ed);
}

// Applies one team_members operation to the replay when every check passes.
void replay_one(Membership& m, const Op& op, const UserKeys& users) {
  auto author_it = m.members.find(op.author_user_id);
  if (author_it == m.members.end()) return;
  const MemberRecord& author = author_it->second;
  if (author.removed || !author.role || !verify_op(op, author.ed25519)) return;
  const Role author_role = *author.role;

  Json payload = payload_object(op.payload_json);
  std::optional<Role> new_role;
  if (auto it = payload.find("role"); it != payload.end()) {
    if (!it->is_string()) return;
    new_role = parse_role(it->get_ref<const std::string&>());
    if (!new_role) return;
  }
  std::optional<bool> deleted;
  if (auto it = payload.find("is_deleted"); it != payload.end()) {
    if (!it->is_number_integer()) return;
    if (*it == 0) {
      deleted = false;
    } else if (*it == 1) {
      deleted = true;
    } else {
      return;
    }
  }

  auto target = m.members.find(op.record_id);
  if (author_role == Role::Admin && target != m.members.end()) {
    if (payload.contains("ed25519_pubkey")) {
      auto key = decode_key(payload, "ed25519_pubkey");
      if (!key || *key != target->second.ed25519) return;
    }
    if (payload.contains("x25519_pubkey")) {
      auto key = decode_key(payload, "x25519_pubkey");
      if (!key || *key != target->second.x25519) return;
    }
  } else if (author_role == Role::Admin) {
    auto name = payload.find("display_name");
    if (!new_role || name == payload.end() || !name->is_string()) return;
    auto ed = decode_key(payload, "ed25519_pubkey");
    auto x = decode_key(payload, "x25519_pubkey");
    if (!ed || !x) return;
    if (auto known = users.find(op.record_id); known != users.end() && !same_key(known->second, *ed)) return;
    MemberRecord fresh;
    fresh.ed25519 = *ed;
    fresh.x25519 = *x;
    target = m.members.emplace(op.record_id, std::move(fresh)).first;
  } else {
    if (op.record_id != op.author_user_id) return;
    for (const auto& [key, value] : payload.items()) {
      if (key != "display_name" && key != "is_deleted") return;
    }
    if (deleted && !*deleted) return;
  }

  MemberRecord& member = target->second;
  if (new_role) member.role = new_role;
  if (deleted) member.removed = *deleted;
  member.history.push_back({op.hlc, op.op_id, member.removed ? std::nullopt : member.role});
  m.accepted.insert(op.op_id);
}

}  // namespace

Membership replay_membership(std::string_view team_id, std::vector<Op> ops, const UserKeys& users) {
  Membership m;
  auto tag = founder_tag_of_team(team_id);
  if (!tag) return m;
  std::stable_sort(ops.begin(), ops.end(),
                   [](const Op& a, const Op& b) { return earlier(a.hlc, a.op_id, b.hlc, b.op_id); });

  auto founder = std::find_if(ops.begin(), ops.end(), [&](const Op& op) { return is_founder_op(op, *tag, users); });
  if (founder == ops.end()) return m;
  Json payload = payload_object(founder->payload_json);
  MemberRecord record;
  record.ed25519 = *decode_key(payload, "ed25519_pubkey");
  record.x25519 = *decode_key(payload, "x25519_pubkey");
  record.role = Role::Admin;
  record.history.push_back({"", "", Role::Admin});
  m.members.emplace(founder->author_user_id, std::move(record));

  for (const Op& op : ops) replay_one(m, op, users);
  return m;
}

std::optional<Role> role_as_of(const MemberMap& members, std::string_view user_id, std::string_view hlc,
                               std::string_view op_id) {
  auto it = members.find(std::string(user_id));
  if (it == members.end()) return std::nullopt;
  const auto& history = it->second.history;
  for (auto e = history.rbegin(); e != history.rend(); ++e) {
    if (earlier(e->hlc, e->op_id, hlc, op_id)) return e->role;
  }
  return std::nullopt;
}

bool op_counts(const Membership& m, const Op& op) {
  if (op.target_table == "team_members") return m.accepted.contains(op.op_id);
  if (m.members.empty()) return false;
  auto author = m.members.find(op.author_user_id);
  if (author == m.members.end() || !verify_op(op, author->second.ed25519)) return false;
  auto role = role_as_of(m.members, op.author_user_id, op.hlc, op.op_id);
  if (!role) return false;
  if (op.target_table == "teams") {
    if (*role != Role::Admin) return false;
    Json payload = payload_object(op.payload_json);
    auto it = payload.find("is_personal");
    return it == payload.end() || (it->is_number_integer() && *it == 0);
  }
  if (op.target_table == "team_keys") {
    if (*role != Role::Admin) return false;
    auto colon = op.record_id.find(':');
    std::string_view recipient =
        colon == std::string::npos ? std::string_view{} : std::string_view(op.record_id).substr(colon + 1);
    return role_as_of(m.members, recipient, op.hlc, op.op_id).has_value();
  }
  return *role == Role::Editor || *role == Role::Admin;
}

}  // namespace spindlecrest::oplog
