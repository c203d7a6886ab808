#include <string>

#include "db/pool.hpp"
#include "oplog/access.hpp"
#include "oplog/store.hpp"

namespace spindlecrest::oplog {

ValidityOutcome check_validity(db::Connection& conn, std::string_view team_id, std::int64_t after, bool recheck_all) {
  ValidityOutcome out;
  std::vector<Op> member_ops;
  for (const auto& row :
       conn.query(std::string(kSelectOp) + " WHERE team_id = ? AND target_table = 'team_members' ORDER BY hlc, op_id",
                  team_id)) {
    member_ops.push_back(read_op(row));
  }
  UserKeys users;
  for (const auto& row : conn.query("SELECT user_id, ed25519_pubkey FROM users")) {
    auto key = row.get<std::optional<db::Blob>>(1);
    users.emplace(row.get<std::string>(0), key ? std::move(*key) : db::Blob{});
  }
  Membership membership = replay_membership(team_id, std::move(member_ops), users);

  // Only the new rows: a range of rowids ("+" keeps the workspace's index out of it); all of them:
  // the workspace's rows.
  const std::string walk =
      std::string(kSelectStoredOp) + (recheck_all ? " WHERE team_id = ? AND rowid > ? ORDER BY rowid"
                                                  : " WHERE +team_id = ? AND rowid > ? ORDER BY rowid");
  for (const auto& row : conn.query(walk, team_id, recheck_all ? std::int64_t{0} : after)) {
    StoredOp stored = read_stored_op(row);
    bool counts = op_counts(membership, stored.op);
    if (counts != stored.valid) {
      conn.execute("UPDATE operations_log SET valid = ? WHERE rowid = ?", counts ? 1 : 0, stored.rowid);
      out.changed.emplace(stored.op.target_table, stored.op.record_id);
    }
    if (!counts && stored.rowid > after) {
      out.not_counted.push_back({stored.op.target_table, stored.op.record_id, stored.rowid});
    }
  }
  return out;
}

}  // namespace spindlecrest::oplog
