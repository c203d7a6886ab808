// Access rules of shared workspaces: which operations count, worked out from the workspace's log.
//
// The team_members operations are replayed from the start into a member map with a role history
// per member; every operation then counts only when its author held a sufficient role just
// before it, in (hlc, op_id) order, and, before a removal of its author, only when the removal's
// heads lead back to it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/role.hpp"
#include "oplog/op.hpp"

namespace spindlecrest::db {
class Connection;
}

namespace spindlecrest::oplog {

struct RoleEntry {
  std::string hlc;
  std::string op_id;
  std::optional<Role> role;  // none: not a member from here on
  // On a removal that names them: the heads of the member's device chains the remover held. The
  // member's operations before the removal count only where these lead back to them.
  std::optional<std::vector<std::string>> heads;
};

struct MemberRecord {
  std::vector<RoleEntry> history;
  std::array<std::uint8_t, 32> ed25519{};
  std::array<std::uint8_t, 32> x25519{};
  bool removed = false;
  std::optional<Role> role;
  // Seniority as an admin: (hlc, op id) of the operation that last made them admin, empty for the
  // founder; kept through a removal, none once no longer an admin.
  std::optional<std::pair<std::string, std::string>> admin_since;
};

using MemberMap = std::unordered_map<std::string, MemberRecord>;

// This device's own user and signing key: the one key a workspace's rows are checked against
// besides the workspace's own. Keys that other workspaces name for a user play no part.
struct OwnKey {
  std::string user_id;
  std::array<std::uint8_t, 32> ed25519{};
};

// The ids of the member's operations that `heads` lead back to through prev, the heads among them.
using Reach =
    std::function<std::unordered_set<std::string>(const std::string& user_id, const std::vector<std::string>& heads)>;

// Reach over the operations given (a copy is kept).
Reach reach_within(std::vector<Op> ops);

// What each removal's heads lead back to, worked out when first asked; safe across threads.
class HeldByRemovals {
 public:
  explicit HeldByRemovals(Reach reach) : reach_(std::move(reach)) {}
  // Whether the removal's heads lead back to the member's operation.
  bool holds(const RoleEntry& removal, const std::string& user_id, const std::string& op_id) {
    return holds(removal.op_id, *removal.heads, user_id, op_id);
  }
  bool holds(const std::string& removal_id, const std::vector<std::string>& heads, const std::string& user_id,
             const std::string& op_id);

 private:
  Reach reach_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::unordered_set<std::string>> held_;  // by removal op id
};

struct Membership {
  MemberMap members;
  std::unordered_set<std::string> accepted;  // op ids of team_members operations that count
  std::size_t passes = 0;                    // passes over the log it took
  std::size_t replays = 0;                   // replays, with those judging a removal on its own
  bool settled = false;                      // the last pass voided nothing new
  std::shared_ptr<HeldByRemovals> held;
};

// Replays a workspace's team_members operations (any order; they are sorted by hlc, op_id here).
// A founder or new member naming this device's own user counts only with its own key.
//
// A removal that names the heads of the member's chains the remover held (heads) voids the
// member's operations before it that the heads do not lead back to, and counts only when it counts
// with them left out: what the member signed where the remover could not see it never decides
// whether the removal counts. The replay runs again without what the counting removals void until
// nothing changes. An operation that does not count changes nothing else. `reach` walks the
// chains (by default over `member_ops` alone).
// Among admins the senior decides: an admin's removal, demotion or re-admission of an admin
// counts only from a more senior admin (the founder, then by when they last became admin).
// The outcome depends only on the set of operations.
Membership replay_membership(std::string_view team_id, std::vector<Op> member_ops,
                             const std::optional<OwnKey>& own = std::nullopt, Reach reach = {});

// Whether `author`, a live admin, may remove, demote or re-admit `target`: always a member who is
// no admin, else only when senior to them.
bool may_act_on(const Membership& membership, std::string_view author, std::string_view target);

// The role `user_id` held just before the operation (hlc, op_id), or none.
std::optional<Role> role_as_of(const MemberMap& members, std::string_view user_id, std::string_view hlc,
                               std::string_view op_id);

// Whether a counting removal of the author after the operation names heads that do not lead back
// to it: an operation of theirs the remover did not hold.
bool voided_by_removal(const Membership& membership, const Op& op);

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

// The workspace's membership as the operations this device holds make it.
Membership stored_membership(db::Connection& conn, std::string_view team_id);

// Re-decides `valid` of the workspace's operations after `after` (all of them with recheck_all).
// Runs inside the caller's write transaction.
ValidityOutcome check_validity(db::Connection& conn, std::string_view team_id, std::int64_t after, bool recheck_all);

}  // namespace spindlecrest::oplog
