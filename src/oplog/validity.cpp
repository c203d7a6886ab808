#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/pool.hpp"
#include "oplog/access.hpp"
#include "oplog/store.hpp"

namespace spindlecrest::oplog {

namespace {

// Rows decided together; bounds what is held beside the query's rows.
constexpr std::size_t kChunk = 1024;
// Fewer operations than this are not worth a thread: each check is one signature verification.
constexpr std::size_t kPerThread = 64;

// Whether each operation counts, decided on up to four threads.
std::vector<bool> ops_count(const Membership& membership, const std::vector<StoredOp>& ops) {
  std::vector<char> counts(ops.size(), 0);
  std::vector<std::exception_ptr> errors;
  std::mutex errors_mutex;
  auto decide = [&](std::size_t begin, std::size_t end) {
    try {
      for (std::size_t i = begin; i < end; ++i) counts[i] = ops[i].linked && op_counts(membership, ops[i].op) ? 1 : 0;
    } catch (...) {
      std::lock_guard lock(errors_mutex);
      errors.push_back(std::current_exception());
    }
  };
  const std::size_t threads = std::clamp<std::size_t>(ops.size() / kPerThread, 1, 4);
  const std::size_t share = (ops.size() + threads - 1) / threads;
  std::vector<std::thread> helpers;
  std::size_t handed = share;  // the helpers take [share, handed)
  for (; handed < ops.size(); handed += share) {
    try {
      helpers.emplace_back(decide, handed, std::min(ops.size(), handed + share));
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest is decided here
    }
  }
  decide(0, std::min(ops.size(), share));
  if (handed < ops.size()) decide(handed, ops.size());
  for (auto& helper : helpers) helper.join();
  if (!errors.empty()) std::rethrow_exception(errors.front());
  return {counts.begin(), counts.end()};
}

// This device's user and key, as its identity setup or pairing wrote them; no workspace writes
// this row.
std::optional<OwnKey> own_key(db::Connection& conn) {
  auto rows = conn.query(
      "SELECT u.user_id, u.ed25519_pubkey FROM users u"
      " WHERE u.user_id = (SELECT value FROM app_settings WHERE key = 'identity.user_id')");
  if (rows.empty()) return std::nullopt;
  OwnKey own{rows[0].get<std::string>(0), {}};
  const auto key = rows[0].get<db::Blob>(1);
  if (key.size() != own.ed25519.size()) return std::nullopt;
  std::copy(key.begin(), key.end(), own.ed25519.begin());
  return own;
}

// A member's history where it changes what counts: entries that change the role, with the
// removal marks they carry.
std::vector<RoleEntry> turns(const MemberRecord& member) {
  std::vector<RoleEntry> out;
  for (const auto& e : member.history) {
    if (out.empty() || e.role != out.back().role || (!e.role && e.heads)) out.push_back(e);
  }
  return out;
}

bool same_turns(const std::vector<RoleEntry>& a, const std::vector<RoleEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].hlc != b[i].hlc || a[i].op_id != b[i].op_id || a[i].role != b[i].role || a[i].heads != b[i].heads) {
      return false;
    }
  }
  return true;
}

// The users whose operations may count otherwise under `now` than under `before`, or none when
// that is everyone (the founder changed).
std::optional<std::vector<std::string>> changed_members(const Membership& before, const Membership& now) {
  if (before.members.empty() != now.members.empty()) return std::nullopt;
  std::vector<std::string> out;
  auto differs = [](const MemberRecord* a, const MemberRecord* b) {
    if (!a || !b) return true;
    return a->ed25519 != b->ed25519 || !same_turns(turns(*a), turns(*b));
  };
  for (const auto& [user, record] : now.members) {
    auto old = before.members.find(user);
    if (differs(old == before.members.end() ? nullptr : &old->second, &record)) out.push_back(user);
  }
  for (const auto& [user, record] : before.members) {
    if (!now.members.contains(user)) out.push_back(user);
  }
  return out;
}

// Reach over the workspace's stored operations up to log position `through`: a walk down prev
// from the heads through the member's own operations.
Reach stored_reach(db::Connection& conn, std::string team_id, std::int64_t through) {
  return [&conn, team_id = std::move(team_id), through](const std::string& user_id,
                                                        const std::vector<std::string>& heads) {
    Json list = Json::array();
    for (const auto& id : heads) list.push_back(id);
    std::unordered_set<std::string> out;
    for (const auto& row :
         conn.query("WITH RECURSIVE a(id) AS (SELECT value FROM json_each(?1)"
                    " UNION SELECT o.prev FROM a JOIN operations_log o ON o.op_id = a.id"
                    " WHERE o.team_id = ?2 AND o.author_user_id = ?3 AND o.rowid <= ?4 AND o.prev != '')"
                    " SELECT o.op_id FROM a JOIN operations_log o ON o.op_id = a.id"
                    " WHERE o.team_id = ?2 AND o.author_user_id = ?3 AND o.rowid <= ?4",
                    list.dump(), team_id, user_id, through)) {
      out.insert(row.get<std::string>(0));
    }
    return out;
  };
}

// Whether a removal that counts names heads for the member.
bool removed_with_heads(const Membership& m, const std::string& user_id) {
  auto it = m.members.find(user_id);
  if (it == m.members.end()) return false;
  return std::any_of(it->second.history.begin(), it->second.history.end(),
                     [](const RoleEntry& e) { return !e.role && e.heads; });
}

// Older rows (at or before the check's position) whose linked flag a check changed; `members`
// when a team_members operation is among them.
struct Relinked {
  std::vector<std::int64_t> rowids;
  bool members = false;
};

// Decides `linked` again for the workspace's operations after `after` and for every operation
// whose chain runs through one of them (what waited for an operation that has now arrived, or
// that named one a genuine operation has since replaced). An operation is linked when its prev
// is empty, or names a linked operation of the same workspace, user and device stamped before it.
Relinked link_chains(db::Connection& conn, std::string_view team_id, std::int64_t after) {
  const auto rows = conn.query(
      "WITH RECURSIVE d(id) AS (SELECT op_id FROM operations_log WHERE +team_id = ?1 AND rowid > ?2"
      " UNION SELECT o.op_id FROM operations_log o JOIN d ON o.prev = d.id WHERE o.prev != '' AND o.team_id = ?1)"
      " SELECT o.rowid, o.op_id, o.prev, o.linked, o.target_table,"
      " p.op_id IS NOT NULL AND p.team_id = o.team_id AND p.author_user_id = o.author_user_id"
      " AND p.author_device_id = o.author_device_id AND p.hlc < o.hlc, p.linked"
      " FROM d JOIN operations_log o ON o.op_id = d.id LEFT JOIN operations_log p ON o.prev != '' AND p.op_id = o.prev",
      team_id, after);
  struct Node {
    std::int64_t rowid;
    std::string prev;
    bool stored, members, follows, prev_linked;
    signed char linked = -1;  // -1 unknown, 2 being decided
  };
  std::vector<Node> nodes;
  std::unordered_map<std::string, std::size_t> index;
  nodes.reserve(rows.size());
  for (const auto& row : rows) {
    index.emplace(row.get<std::string>(1), nodes.size());
    nodes.push_back({row.get<std::int64_t>(0), row.get<std::string>(2), row.get<bool>(3),
                     row.get<std::string>(4) == "team_members", row.get<std::optional<bool>>(5).value_or(false),
                     row.get<std::optional<bool>>(6).value_or(false)});
  }
  // Depth-first down each chain with an explicit stack; a cycle of prevs links nothing.
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < nodes.size(); ++start) {
    stack.push_back(start);
    while (!stack.empty()) {
      Node& n = nodes[stack.back()];
      if (n.linked == 0 || n.linked == 1) {
        stack.pop_back();
        continue;
      }
      auto in_set = n.prev.empty() ? index.end() : index.find(n.prev);
      if (n.prev.empty() || !n.follows || in_set == index.end()) {
        n.linked = n.prev.empty() || (n.follows && n.prev_linked);
        stack.pop_back();
        continue;
      }
      const signed char below = nodes[in_set->second].linked;
      if (below == 0 || below == 1) {
        n.linked = below;
        stack.pop_back();
      } else if (below == 2) {
        n.linked = 0;
        stack.pop_back();
      } else {
        n.linked = 2;
        stack.push_back(in_set->second);
      }
    }
  }
  Relinked out;
  for (const Node& n : nodes) {
    if ((n.linked == 1) == n.stored) continue;
    conn.execute("UPDATE operations_log SET linked = ? WHERE rowid = ?", n.linked == 1 ? 1 : 0, n.rowid);
    if (n.rowid <= after) {
      out.rowids.push_back(n.rowid);
      out.members = out.members || n.members;
    }
  }
  return out;
}

}  // namespace

Membership stored_membership(db::Connection& conn, std::string_view team_id) {
  std::vector<Op> member_ops;
  for (const auto& row :
       conn.query(std::string(kSelectStoredOp) + " WHERE target_table = 'team_members' AND +team_id = ? AND linked = 1",
                  team_id)) {
    member_ops.push_back(read_stored_op(row).op);
  }
  Membership m = replay_membership(team_id, std::move(member_ops), own_key(conn),
                                   stored_reach(conn, std::string(team_id), std::numeric_limits<std::int64_t>::max()));
  m.held.reset();  // it walks `conn`; nothing is decided from this copy
  return m;
}

ValidityOutcome check_validity(db::Connection& conn, std::string_view team_id, std::int64_t after, bool recheck_all) {
  ValidityOutcome out;
  // A team_members operation whose chain turned whole or broken changes the membership as no
  // batch does: everything is decided again.
  const Relinked relinked = link_chains(conn, team_id, after);
  Json relinked_rows = Json::array();
  for (auto rowid : relinked.rowids) relinked_rows.push_back(rowid);
  std::vector<Op> member_ops, member_ops_before;
  std::unordered_map<std::string, bool> stored_before;  // op id -> valid, of the members' older operations
  // "+": through the record index (the members' operations only), not the workspace's, which
  // would read every operation of the workspace on each batch.
  for (const auto& row : conn.query(
           std::string(kSelectStoredOp) + " WHERE target_table = 'team_members' AND +team_id = ? ORDER BY hlc, op_id",
           team_id)) {
    StoredOp stored = read_stored_op(row);
    if (stored.rowid <= after) stored_before.emplace(stored.op.op_id, stored.valid);
    if (!stored.linked) continue;
    if (stored.rowid <= after) member_ops_before.push_back(stored.op);
    member_ops.push_back(std::move(stored.op));
  }
  const auto own = own_key(conn);
  const std::string team(team_id);
  Membership membership = replay_membership(team_id, std::move(member_ops), own,
                                            stored_reach(conn, team, std::numeric_limits<std::int64_t>::max()));

  // A removed member's operation that arrives may be one the removal's heads lead through to
  // their older ones: all of that member's operations are decided again.
  std::vector<std::string> removed_authors;
  for (const auto& row : conn.query("SELECT DISTINCT author_user_id FROM operations_log WHERE +team_id = ?"
                                    " AND (rowid > ? OR rowid IN (SELECT value FROM json_each(?)))",
                                    team_id, after, relinked_rows.dump())) {
    auto user = row.get<std::string>(0);
    if (removed_with_heads(membership, user)) removed_authors.push_back(std::move(user));
  }
  recheck_all = recheck_all || !removed_authors.empty();

  // Only the new rows: a range of rowids ("+" keeps the workspace's index out of it). After a
  // membership change also the older operations whose count it may change: those of the members
  // whose role, key or removal changed, and the members' and key copies' own (few) operations;
  // every row when the founder changed.
  db::Rows rows;
  std::optional<std::vector<std::string>> changed = std::vector<std::string>{};
  if (relinked.members) {
    changed.reset();
  } else if (recheck_all) {
    Membership before = replay_membership(team_id, std::move(member_ops_before), own, stored_reach(conn, team, after));
    // Flags written under other rules (an older build's) are decided again from scratch.
    const bool as_stored = std::all_of(stored_before.begin(), stored_before.end(),
                                       [&](const auto& op) { return before.accepted.contains(op.first) == op.second; });
    changed = as_stored ? changed_members(before, membership) : std::nullopt;
    if (changed) changed->insert(changed->end(), removed_authors.begin(), removed_authors.end());
  }
  if (!changed) {
    rows = conn.query(std::string(kSelectStoredOp) + " WHERE team_id = ? ORDER BY rowid", team_id);
  } else if (recheck_all) {
    Json users = Json::array();
    for (auto& user : *changed) users.push_back(std::move(user));
    rows = conn.query(std::string(kSelectStoredOp) +
                          " WHERE team_id = ? AND (rowid > ? OR target_table IN ('team_members', 'team_keys')"
                          " OR author_user_id IN (SELECT value FROM json_each(?))"
                          " OR rowid IN (SELECT value FROM json_each(?))) ORDER BY rowid",
                      team_id, after, users.dump(), relinked_rows.dump());
  } else {
    rows = conn.query(
        std::string(kSelectStoredOp) +
            " WHERE +team_id = ? AND (rowid > ? OR rowid IN (SELECT value FROM json_each(?))) ORDER BY rowid",
        team_id, after, relinked_rows.dump());
  }
  std::vector<StoredOp> chunk;
  for (std::size_t begin = 0; begin < rows.size(); begin += kChunk) {
    const std::size_t end = std::min(rows.size(), begin + kChunk);
    chunk.clear();
    for (std::size_t i = begin; i < end; ++i) chunk.push_back(read_stored_op(rows[i]));
    const auto counts = ops_count(membership, chunk);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const StoredOp& stored = chunk[i];
      if (counts[i] != stored.valid) {
        conn.execute("UPDATE operations_log SET valid = ? WHERE rowid = ?", counts[i] ? 1 : 0, stored.rowid);
        out.changed.emplace(stored.op.target_table, stored.op.record_id);
      }
      if (!counts[i] && stored.rowid > after) {
        out.not_counted.push_back({stored.op.target_table, stored.op.record_id, stored.rowid});
      }
    }
  }
  return out;
}

}  // namespace spindlecrest::oplog
