// The outbox flush: every row the triggers put into oplog_outbox becomes one signed, timestamped
// operation in operations_log, in one immediate transaction, and the outbox is emptied.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/runtime.hpp"
#include "crypto/crypto.hpp"
#include "oplog/hlc.hpp"

namespace spindlecrest {
class Vault;
}
namespace spindlecrest::db {
class Connection;
class Handle;
class Pool;
}  // namespace spindlecrest::db

namespace spindlecrest::oplog {

// Who writes the operations: the unlocked identity's ids, its signing key and the device clock.
struct Author {
  std::string user_id;
  std::string device_id;
  std::function<Ed25519Signature(ByteView message)> sign;
  // One clock tick; throws Crypto "the vault is locked" when the clock has gone.
  std::function<Hlc()> tick;
};

// Runs the whole flush on `conn` (which must not be inside a transaction) and returns the number of
// operations written and kept. On any error the transaction is rolled back and the outbox stays.
std::size_t flush_outbox(db::Connection& conn, const Author& author);

// The same with the vault's identity and clock; 0 at once, outbox untouched, while it is locked.
// Blocking: call it on the blocking pool (or through the Handle overload).
std::size_t flush_outbox(db::Connection& conn, Vault& vault);
Task<std::size_t> flush_outbox(db::Handle& conn, Vault& vault);

// Takes the vault's flush lock for the whole run, then flushes on one pool connection.
Task<std::size_t> flush(db::Pool& pool, Vault& vault);

}  // namespace spindlecrest::oplog
