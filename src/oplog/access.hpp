// Access rules of shared workspaces: which operations count, worked out from the workspace's log.
//
// The team_members operations are replayed from the start into a member map with a role history
// per member; every operation then counts only when its author held a sufficient role just
// before it, in (hlc, op_id) order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/teams.hpp"
#include "oplog/op.hpp"

namespace spindlecrest::db {
class Connection;
}

namespace spindlecrest::oplog {

struct RoleEntry {
  std::string hlc;
  std::string op_id;
  std::optional<Role> role;  // none: not a member from here on
};

struct MemberRecord {
  std::vector<RoleEntry> history;
  std::array<std::uint8_t, 32> ed25519{};
  std::array<std::uint8_t, 32> x25519{};
  bool removed = false;
  std::optional<Role> role;
};

using MemberMap = std::unordered_map<std::string, MemberRecord>;
// user id -> the Ed25519 key stored in `users`
using UserKeys = std::unordered_map<std::string, std::vector<std::uint8_t>>;

struct Membership {
  MemberMap members;
  std::unordered_set<std::string> accepted;  // op ids of team_members operations that count
};

// Replays a workspace's team_members operations (any order; they are sorted by hlc, op_id here).
Membership replay_membership(std::string_view team_id, std::vector<Op> member_ops, const UserKeys& users);

// The role `user_id` held just before the operation (hlc, op_id), or none.
std::optional<Role> role_as_of(const MemberMap& members, std::string_view user_id, std::string_view hlc,
                               std::string_view op_id);

// Whether one operation of the workspace counts under the replayed membership.
bool op_counts(const Membership& membership, const Op& op);

struct NotCounted {
  std::string target_table;
  std::string record_id;
  std::int64_t rowid = 0;
};

struct ValidityOutcome {
  std::vector<NotCounted> not_counted;                    // rowid > after, in rowid order
  std::set<std::pair<std::string, std::string>> changed;  // (table, record id) whose valid flag changed
};

// Re-decides `valid` of the workspace's operations after `after` (all of them with recheck_all).
// Runs inside the caller's write transaction.
ValidityOutcome check_validity(db::Connection& conn, std::string_view team_id, std::int64_t after, bool recheck_all);

}  // namespace spindlecrest::oplog
