#include "oplog/access.hpp"

#include <algorithm>
#include <map>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "oplog/team_id.hpp"
#include "oplog/verified.hpp"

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

// Whether the key may stand for the user: any key for another user, only its own for this device's.
bool may_be_key_of(const std::optional<OwnKey>& own, const std::string& user_id,
                   const std::array<std::uint8_t, 32>& key) {
  return !own || own->user_id != user_id || own->ed25519 == key;
}

bool earlier(std::string_view hlc_a, std::string_view op_a, std::string_view hlc_b, std::string_view op_b) {
  if (hlc_a != hlc_b) return hlc_a < hlc_b;
  return op_a < op_b;
}

bool is_founder_op(const Op& op, const std::string& tag, const std::optional<OwnKey>& own) {
  Json payload = payload_object(op.payload_json);
  auto ed = decode_key(payload, "ed25519_pubkey");
  auto x = decode_key(payload, "x25519_pubkey");
  if (!ed || !x) return false;
  if (op.author_user_id != op.record_id) return false;
  if (founder_tag(*ed) != tag) return false;
  if (!may_be_key_of(own, op.author_user_id, *ed)) return false;
  return verify_op_once(op, *ed);
}

// The heads a payload that sets is_deleted to 1 names: none without a "heads" field, false when
// it is not a JSON array of op ids (such a removal does not count).
constexpr std::size_t kMaxHeads = 4096;

std::optional<std::optional<std::vector<std::string>>> removal_heads(const Json& payload) {
  auto del = payload.find("is_deleted");
  const bool removal = del != payload.end() && del->is_number_integer() && *del == 1;
  auto field = payload.find("heads");
  if (field == payload.end() || field->is_null()) return std::optional<std::vector<std::string>>{};
  if (!removal || !field->is_string()) return std::nullopt;
  Json list;
  try {
    list = parse_json(field->get_ref<const std::string&>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!list.is_array() || list.size() > kMaxHeads) return std::nullopt;
  std::vector<std::string> heads;
  for (const auto& id : list) {
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) return std::nullopt;
    heads.push_back(id.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(heads));
}

// Seniority among admins: the founder first, then admins by the log position of the operation
// that last made them admin. An admin acts adversely (role, removal, re-admission) on an admin,
// or on a member removed while an admin, only from a more senior rank; nobody outranks the founder.
bool senior_to(const MemberRecord& author, const MemberRecord& target) {
  return !target.admin_since || (author.admin_since && *author.admin_since < *target.admin_since);
}

// Applies one team_members operation to the replay when every check passes; whether it did.
bool replay_one(Membership& m, const Op& op, const Json& payload, const std::optional<OwnKey>& own) {
  auto author_it = m.members.find(op.author_user_id);
  if (author_it == m.members.end()) return false;
  const MemberRecord& author = author_it->second;
  if (author.removed || !author.role || !verify_op_once(op, author.ed25519)) return false;
  const Role author_role = *author.role;

  std::optional<Role> new_role;
  if (auto it = payload.find("role"); it != payload.end()) {
    if (!it->is_string()) return false;
    new_role = parse_role(it->get_ref<const std::string&>());
    if (!new_role) return false;
  }
  std::optional<bool> deleted;
  if (auto it = payload.find("is_deleted"); it != payload.end()) {
    if (!it->is_number_integer()) return false;
    if (*it == 0) {
      deleted = false;
    } else if (*it == 1) {
      deleted = true;
    } else {
      return false;
    }
  }

  auto heads = removal_heads(payload);
  if (!heads) return false;

  auto target = m.members.find(op.record_id);
  if (author_role == Role::Admin && target != m.members.end()) {
    if (payload.contains("ed25519_pubkey")) {
      auto key = decode_key(payload, "ed25519_pubkey");
      if (!key || *key != target->second.ed25519) return false;
    }
    if (payload.contains("x25519_pubkey")) {
      auto key = decode_key(payload, "x25519_pubkey");
      if (!key || *key != target->second.x25519) return false;
    }
    if ((new_role || deleted) && target != author_it && !senior_to(author, target->second)) return false;
  } else if (author_role == Role::Admin) {
    auto name = payload.find("display_name");
    if (!new_role || name == payload.end() || !name->is_string()) return false;
    auto ed = decode_key(payload, "ed25519_pubkey");
    auto x = decode_key(payload, "x25519_pubkey");
    if (!ed || !x) return false;
    if (!may_be_key_of(own, op.record_id, *ed)) return false;
    MemberRecord fresh;
    fresh.ed25519 = *ed;
    fresh.x25519 = *x;
    target = m.members.emplace(op.record_id, std::move(fresh)).first;
  } else {
    if (op.record_id != op.author_user_id) return false;
    for (const auto& [key, value] : payload.items()) {
      // A member's own leave names how far it had signed; nothing else of theirs carries a mark.
      if ((key == "seen_through" || key == "heads") && value.is_string() && deleted && *deleted) continue;
      if (key != "display_name" && key != "is_deleted") return false;
    }
    if (deleted && !*deleted) return false;
  }

  MemberRecord& member = target->second;
  const bool was_admin = !member.removed && member.role == Role::Admin;
  if (new_role) member.role = new_role;
  if (deleted) member.removed = *deleted;
  if (!member.removed) {
    if (member.role != Role::Admin) {
      member.admin_since.reset();
    } else if (!was_admin) {
      member.admin_since = std::pair{op.hlc, op.op_id};
    }
  }
  member.history.push_back({op.hlc, op.op_id, member.removed ? std::nullopt : member.role, std::move(*heads)});
  m.accepted.insert(op.op_id);
  return true;
}

bool is_leave(const Op& op, const Json& payload) {
  auto del = payload.find("is_deleted");
  return op.record_id == op.author_user_id && del != payload.end() && del->is_number_integer() && *del == 1;
}

// The removals with heads that may count: signed under a key some member row names for their
// author, a member's own leave or by someone some operation names an admin (only an admin removes
// another member). Index in log order, heads.
std::vector<std::pair<std::size_t, std::vector<std::string>>> removals_to_judge(
    const std::vector<Op>& ops, const std::vector<Json>& payloads, std::size_t root,
    const std::array<std::uint8_t, 32>& founder_key) {
  std::unordered_map<std::string, std::vector<std::array<std::uint8_t, 32>>> keys{
      {ops[root].author_user_id, {founder_key}}};
  std::unordered_set<std::string> admins{ops[root].author_user_id};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (auto key = decode_key(payloads[i], "ed25519_pubkey")) keys[ops[i].record_id].push_back(*key);
    if (auto role = payloads[i].find("role"); role != payloads[i].end() && *role == "ADMIN") {
      admins.insert(ops[i].record_id);
    }
  }
  std::vector<std::pair<std::size_t, std::vector<std::string>>> out;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (i == root || (op.record_id != op.author_user_id && !admins.contains(op.author_user_id))) continue;
    auto heads = removal_heads(payloads[i]);
    if (!heads || !*heads) continue;
    auto author = keys.find(op.author_user_id);
    if (author == keys.end() || std::none_of(author->second.begin(), author->second.end(),
                                             [&](const auto& key) { return verify_op_once(op, key); })) {
      continue;
    }
    out.emplace_back(i, std::move(**heads));
  }
  return out;
}

}  // namespace

Reach reach_within(std::vector<Op> ops) {
  auto by_id = std::make_shared<std::unordered_map<std::string, Op>>();
  for (auto& op : ops) by_id->emplace(op.op_id, std::move(op));
  return [by_id](const std::string& user_id, const std::vector<std::string>& heads) {
    std::unordered_set<std::string> out;
    std::vector<std::string> walk(heads.begin(), heads.end());
    while (!walk.empty()) {
      std::string id = std::move(walk.back());
      walk.pop_back();
      auto it = by_id->find(id);
      if (it == by_id->end() || it->second.author_user_id != user_id || !out.insert(id).second) continue;
      if (!it->second.prev.empty()) walk.push_back(it->second.prev);
    }
    return out;
  };
}

bool HeldByRemovals::holds(const std::string& removal_id, const std::vector<std::string>& heads,
                           const std::string& user_id, const std::string& op_id) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(removal_id);
  if (it == held_.end()) it = held_.emplace(removal_id, reach_(user_id, heads)).first;
  return it->second.contains(op_id);
}

Membership replay_membership(std::string_view team_id, std::vector<Op> ops, const std::optional<OwnKey>& own,
                             Reach reach) {
  auto tag = founder_tag_of_team(team_id);
  if (!tag) return {};
  auto by_removals = std::make_shared<HeldByRemovals>(reach ? std::move(reach) : reach_within(ops));
  std::stable_sort(ops.begin(), ops.end(),
                   [](const Op& a, const Op& b) { return earlier(a.hlc, a.op_id, b.hlc, b.op_id); });

  auto founder = std::find_if(ops.begin(), ops.end(), [&](const Op& op) { return is_founder_op(op, *tag, own); });
  if (founder == ops.end()) return {};
  MemberRecord seed;
  {
    Json payload = payload_object(founder->payload_json);
    seed.ed25519 = *decode_key(payload, "ed25519_pubkey");
    seed.x25519 = *decode_key(payload, "x25519_pubkey");
    seed.role = Role::Admin;
    seed.admin_since = std::pair<std::string, std::string>{};
    seed.history.push_back({"", "", Role::Admin, std::nullopt});
  }
  std::vector<Json> payloads;
  payloads.reserve(ops.size());
  for (const auto& op : ops) payloads.push_back(payload_object(op.payload_json));

  // The founder's first row is the seed, and counts whatever follows.
  const auto root = static_cast<std::size_t>(founder - ops.begin());
  const auto removals = removals_to_judge(ops, payloads, root, seed.ed25519);
  std::vector<char> judged(ops.size(), 0);
  for (const auto& removal : removals) judged[removal.first] = 1;
  // A replay leaving out what is left out, and whether each removal left out would count where
  // it stands (its author's and member's records as they are there decide it).
  std::size_t replays = 0;
  auto replay = [&](const std::vector<char>& left_out) {
    ++replays;
    std::pair<Membership, std::vector<char>> out{Membership{}, std::vector<char>(ops.size(), 0)};
    Membership& m = out.first;
    m.held = by_removals;
    m.members.emplace(founder->author_user_id, seed);
    m.accepted.insert(founder->op_id);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (i == root) continue;
      if (!left_out[i]) {
        replay_one(m, ops[i], payloads[i], own);
      } else if (judged[i]) {
        Membership probe;
        for (const std::string* user : {&ops[i].author_user_id, &ops[i].record_id}) {
          if (auto it = m.members.find(*user); it != m.members.end()) probe.members.insert(*it);
        }
        out.second[i] = replay_one(probe, ops[i], payloads[i], own);
      }
    }
    return out;
  };

  // What each removal voids: its member's operations before it that its heads do not lead back
  // to. A member's own leave voids no other leave of theirs: else of two leaves each naming less
  // than the other, the later would void the earlier, or the earlier the later, as they arrived.
  std::unordered_map<std::string, std::vector<std::size_t>> by_author;  // operations, in log order
  for (std::size_t i = 0; i < ops.size(); ++i) by_author[ops[i].author_user_id].push_back(i);
  std::vector<std::vector<std::size_t>> voids(removals.size());
  for (std::size_t k = 0; k < removals.size(); ++k) {
    const auto& [index, heads] = removals[k];
    const Op& removal = ops[index];
    const std::string& member = removal.record_id;
    const bool leave = member == removal.author_user_id;
    for (const std::size_t j : by_author[member]) {
      if (j >= index) break;
      if (j == root || (leave && is_leave(ops[j], payloads[j])) ||
          by_removals->holds(removal.op_id, heads, member, ops[j].op_id)) {
        continue;
      }
      voids[k].push_back(j);
    }
  }

  // Each pass replays in log order, leaving out what the last pass decided: what the counting
  // removals void, and the removals that do not count once what they void is left out. A removal
  // by another member is judged in the replay without what it voids, so nothing the member signed
  // where the remover could not see it (a removal of the remover stamped in the past, an admission
  // of someone who removes them) decides whether it counts, and a removal whose heads leave out
  // what its author's own standing rests on does not count. A member's own leave counts as it
  // falls. Only a removal whose member has operations that count outside its heads costs a replay
  // of its own, one for each set left out.
  std::vector<char> voided(ops.size(), 0), rejected(ops.size(), 0);
  std::map<std::vector<char>, std::pair<std::unordered_set<std::string>, std::vector<char>>> tried;
  const std::size_t max_passes = 2 + std::min<std::size_t>(ops.size(), 64);
  for (std::size_t pass = 1;; ++pass) {
    std::vector<char> held(ops.size(), 0);
    for (std::size_t i = 0; i < ops.size(); ++i) held[i] = voided[i] || rejected[i];
    auto [m, would] = replay(held);
    std::vector<char> next_voided(ops.size(), 0), next_rejected(ops.size(), 0);
    for (std::size_t k = 0; k < removals.size(); ++k) {
      const std::size_t index = removals[k].first;
      const Op& removal = ops[index];
      if (voided[index]) continue;  // what a counting removal voids voids nothing
      const bool leave = removal.record_id == removal.author_user_id;
      bool counts = rejected[index] ? would[index] != 0 : m.accepted.contains(removal.op_id);
      // Leaving out what did not count replays the same.
      const bool differs = std::any_of(voids[k].begin(), voids[k].end(), [&, &accepted = m.accepted](std::size_t j) {
        return !held[j] && accepted.contains(ops[j].op_id);
      });
      if (differs && !leave) {
        std::vector<char> without = held;
        for (const std::size_t j : voids[k]) without[j] = 1;
        auto it = tried.find(without);
        if (it == tried.end()) {
          auto [then, then_would] = replay(without);
          it = tried.emplace(std::move(without), std::pair{std::move(then.accepted), std::move(then_would)}).first;
        }
        counts = rejected[index] ? it->second.second[index] != 0 : it->second.first.contains(removal.op_id);
      }
      if (!counts && !leave) next_rejected[index] = 1;
      if (counts) {
        for (const std::size_t j : voids[k]) next_voided[j] = 1;
      }
    }
    m.passes = pass;
    m.replays = replays;
    m.settled = next_voided == voided && next_rejected == rejected;
    if (m.settled || pass == max_passes) return m;
    voided = std::move(next_voided);
    rejected = std::move(next_rejected);
  }
}

bool may_act_on(const Membership& m, std::string_view author, std::string_view target) {
  auto a = m.members.find(std::string(author));
  if (a == m.members.end() || a->second.removed || a->second.role != Role::Admin) return false;
  auto t = m.members.find(std::string(target));
  return t == m.members.end() || author == target || senior_to(a->second, t->second);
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

bool voided_by_removal(const Membership& m, const Op& op) {
  auto it = m.members.find(op.author_user_id);
  if (it == m.members.end() || !m.held) return false;
  return std::any_of(it->second.history.begin(), it->second.history.end(), [&](const RoleEntry& e) {
    return !e.role && e.heads && earlier(op.hlc, op.op_id, e.hlc, e.op_id) &&
           !m.held->holds(e, op.author_user_id, op.op_id);
  });
}

bool op_counts(const Membership& m, const Op& op) {
  if (op.target_table == "team_members") return m.accepted.contains(op.op_id);
  if (m.members.empty()) return false;
  auto author = m.members.find(op.author_user_id);
  if (author == m.members.end() || !verify_op_once(op, author->second.ed25519)) return false;
  auto role = role_as_of(m.members, op.author_user_id, op.hlc, op.op_id);
  if (!role || voided_by_removal(m, op)) return false;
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
