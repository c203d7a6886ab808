// Applying operations written on other devices: every operation is checked, the accepted ones
// are stored, the access rules decide again in shared workspaces, the records they touch are
// rebuilt, the outbox echoes are dropped and namesake tags merged, all in one transaction.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "oplog/op.hpp"

namespace spindlecrest {
class Vault;
}
namespace spindlecrest::db {
class Handle;
class Pool;
}  // namespace spindlecrest::db

namespace spindlecrest::oplog {

struct ApplyOutcome {
  std::vector<std::pair<std::string, std::string>> rejected;  // (op id, reason), input order
  std::vector<std::pair<std::string, std::string>> failed;    // (record id, database message)
  std::size_t applied = 0, duplicates = 0, pending = 0, merged_tags = 0;
  // Shared workspaces whose team record, members or wrapped keys changed validity, and Personal
  // workspaces whose team record or keys arrived.
  std::set<std::string> key_workspaces;
  // A key-maintenance failure after the commit; the batch itself stays applied.
  std::optional<std::string> key_error;
  // Operations stored, counting or pending.
  std::size_t stored() const { return applied + pending; }
};

// Under the vault's flush lock: flushes the outbox, applies the batch in one immediate
// transaction, flushes the tag merges, then (lock released) maintains the keys of key_workspaces.
// A database, flush or payload error, or a locked vault, rolls everything back and throws.
Task<ApplyOutcome> apply_remote_ops(db::Pool& pool, Vault& vault, std::vector<Op> ops, std::string source_node);

// The same checks, storing and rebuilding inside the caller's open transaction: takes no lock,
// begins and commits nothing, runs no key maintenance.
Task<ApplyOutcome> apply_ops(db::Handle& tx, Vault& vault, std::vector<Op> ops, std::optional<std::string> source_node);

}  // namespace spindlecrest::oplog
