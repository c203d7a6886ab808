/*
 * Turns the row changes queued in oplog_outbox into signed operations in operations_log, inside
 * one immediate transaction that also empties the outbox. Each entry's old and new images are
 * compared, and the fields that differ become one operation with a fresh timestamp. In shared
 * workspaces the operations also form a chain through prev, and check_validity then decides which
 * of them count. Those that don't are deleted, the chain is closed over the gaps and the affected
 * records are rebuilt. The overloads at the end supply the author from the vault; flush also takes
 * the flush lock.
 */
#include "oplog/flush.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "core/seams.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "db/pool.hpp"
#include "oplog/access.hpp"
#include "oplog/materialise.hpp"
#include "oplog/op.hpp"
#include "oplog/store.hpp"
#include "oplog/tables.hpp"
#include "oplog/team_id.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::oplog {

namespace {

// Rolls back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes SQLite's write lock at once, so no other connection can add log rows or outbox
  // entries between the reads below and the commit.
  explicit Transaction(db::Connection& conn) : conn_(conn) { conn_.execute("BEGIN IMMEDIATE"); }
  Transaction(const Transaction&) = delete;
  ~Transaction() {
    if (open_) {
      // A destructor that throws during unwinding would end the process, so a failed rollback is
      // swallowed.
      try {
        conn_.execute("ROLLBACK");
      } catch (...) {
      }
    }
  }
  void commit() {
    conn_.execute("COMMIT");
    // Reached only when COMMIT succeeded; if it throws, the destructor still rolls back.
    open_ = false;
  }

 private:
  db::Connection& conn_;
  bool open_ = true;
};

Json image(const std::string& text, const char* which, const std::string& table, const std::string& record_id) {
  Json j;
  try {
    j = parse_json(text);
  } catch (const std::exception& e) {
    throw AppError::json(fmt::format("outbox {} of {} {}: {}", which, table, record_id, e.what()));
  }
  if (!j.is_object())
    throw AppError::json(fmt::format("outbox {} of {} {} is not a JSON object", which, table, record_id));
  return j;
}

// The type is compared too because the JSON library holds 1 and 1.0 equal; going from one to the
// other counts as a change.
bool same_value(const Json& a, const Json& b) { return a.type() == b.type() && a == b; }

// The op id of this device's newest operation written here in the shared workspace, or empty.
// Only what this device wrote itself: an operation that arrived claiming its device id is not its.
std::string newest_own(db::Connection& conn, const Author& author, const std::string& team_id) {
  auto rows = conn.query(
      "SELECT op_id FROM operations_log WHERE team_id = ? AND author_device_id = ? AND author_user_id = ?"
      " AND source_node IS NULL ORDER BY hlc DESC, op_id DESC LIMIT 1",
      team_id, author.device_id, author.user_id);
  return rows.empty() ? std::string() : rows[0].get<std::string>(0);
}

// Must run after the other fields are final, prev included: changing a signed field later needs a
// new signature.
void sign(Op& op, const Author& author) {
  auto signature = author.sign(op.signing_bytes());
  op.signature.assign(signature.begin(), signature.end());
}

std::string compact(const Json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    throw AppError::json(fmt::format("could not write an operation payload: {}", e.what()));
  }
}

}  // namespace

std::size_t flush_outbox(db::Connection& conn, const Author& author) {
  Transaction tx(conn);
  // Taken before any insert, so that check_validity reports as not counted only rows this flush
  // wrote.
  const auto position = conn.query("SELECT COALESCE(MAX(rowid), 0) FROM operations_log").at(0).get<std::int64_t>(0);
  const auto entries =
      conn.query("SELECT target_table, record_id, team_id, old_row, new_row FROM oplog_outbox ORDER BY seq");

  std::size_t count = 0;
  // Shared workspaces written to, in team-id order; true when a team_members operation was among them.
  std::map<std::string, bool> touched;
  // Per shared workspace: the chain's newest operation before this flush, then what it wrote.
  std::map<std::string, std::pair<std::string, std::vector<Op>>> chains;

  for (const auto& entry : entries) {
    const auto table_name = entry.get<std::string>(0);
    const SyncedTable* table = find_table(table_name);
    if (table == nullptr) continue;
    const auto record_id = entry.get<std::string>(1);
    const auto team_id = entry.get<std::string>(2);
    const auto old_text = entry.get<std::optional<std::string>>(3);
    const Json new_row = image(entry.get<std::string>(4), "new_row", table_name, record_id);
    const std::optional<Json> old_row =
        old_text ? std::optional<Json>(image(*old_text, "old_row", table_name, record_id)) : std::nullopt;

    // Changed fields only, keys in byte order.
    std::map<std::string, Json> changed;
    for (const auto& [field, value] : new_row.items()) {
      if (old_row) {
        auto before = old_row->find(field);
        // A field absent from the old image counts as changed; with no old image at all, every
        // field goes into the payload.
        if (before != old_row->end() && same_value(*before, value)) continue;
      }
      changed.emplace(field, value);
    }
    // An update that changed nothing writes no operation and uses up no timestamp.
    if (changed.empty()) continue;

    Json payload = Json::object();
    for (auto& [field, value] : changed) payload[field] = std::move(value);

    std::string action = "INSERT";
    if (old_row) {
      auto del = payload.find("is_deleted");
      // Looks at the changed fields only: is_deleted going 0 to 1 gives DELETE, going 1 to 0 gives
      // UPDATE, and so does editing another field of a row already deleted.
      action = (del != payload.end() && del->is_number_integer() && *del == 1) ? "DELETE" : "UPDATE";
    }

    const std::string hlc = format_hlc(author.tick());
    Json clocks = Json::object();
    for (const auto& [field, value] : payload.items()) clocks[field] = hlc;

    Op op;
    op.op_id = new_ulid_string();
    op.team_id = team_id;
    op.target_table = std::string(table->name);
    op.record_id = record_id;
    op.action = std::move(action);
    op.payload_json = compact(payload);
    op.hlc = hlc;
    op.author_user_id = author.user_id;
    op.author_device_id = author.device_id;
    std::vector<Op>* chain = nullptr;
    if (is_shared_team(team_id)) {
      auto it = chains.find(team_id);
      if (it == chains.end())
        it = chains.emplace(team_id, std::pair{newest_own(conn, author, team_id), std::vector<Op>{}}).first;
      // Stays valid while other workspaces are added, since std::map never moves its elements.
      chain = &it->second.second;
      op.prev = chain->empty() ? it->second.first : chain->back().op_id;
    }
    sign(op, author);

    insert_op(conn, op, std::nullopt);
    if (chain) {
      chain->push_back(op);
      bool& members = touched[team_id];
      members = members || table->name == "team_members";
    }
    conn.execute(table->clock_patch, compact(clocks), record_id, team_id);
    ++count;
  }

  for (const auto& [team_id, members_changed] : touched) {
    ValidityOutcome outcome = check_validity(conn, team_id, position, members_changed);
    std::set<std::pair<std::string, std::string>> rebuild = outcome.changed;
    std::set<std::string> deleted;
    for (const auto& refused : outcome.not_counted) {
      // Unlike apply_batch, which keeps such operations as pending, a local one that does not
      // count is removed and its record rebuilt without it.
      auto id = conn.query("DELETE FROM operations_log WHERE rowid = ? RETURNING op_id", refused.rowid);
      if (!id.empty()) deleted.insert(id[0].get<std::string>(0));
      --count;
      rebuild.emplace(refused.target_table, refused.record_id);
    }
    // An operation deleted here is never a prev: the next one kept names the one before it, and
    // is signed again (none of them has left this transaction).
    auto& [prev, written] = chains.at(team_id);
    // With P the newest before this flush and A, B, C written, refusing B leaves A on P untouched,
    // skips B, and moves C's prev from B to A with a new signature.
    for (Op& op : written) {
      if (deleted.contains(op.op_id)) continue;
      if (op.prev != prev) {
        op.prev = prev;
        sign(op, author);
        conn.execute("UPDATE operations_log SET prev = ?, signature = ? WHERE op_id = ?", op.prev, op.signature,
                     op.op_id);
      }
      prev = op.op_id;
    }
    bool members = false;
    for (const auto& [table_name, record_id] : rebuild) {
      // Every stored operation names a synced table.
      if (const SyncedTable* table = find_table(table_name)) materialise_record(conn, *table, record_id, team_id);
      members = members || (outcome.changed.contains({table_name, record_id}) && table_name == "team_members");
    }
    if (members) refresh_users(conn, team_id);
  }

  // Comes after the rebuilds so that whatever the triggers queued during them goes too, instead of
  // being flushed later as new changes.
  conn.execute("DELETE FROM oplog_outbox");
  tx.commit();
  return count;
}

std::size_t flush_outbox(db::Connection& conn, Vault& vault) {
  // The outbox is left as it is, so the changes wait for a flush with the vault unlocked.
  if (!vault.vault_is_unlocked()) return 0;
  std::shared_ptr<const Identity> identity = vault.vault_identity();
  // The signing lambda shares ownership of the identity, which keeps the key alive for the whole
  // flush even if the vault drops its own copy.
  Author author{identity->user_id, identity->device_id,
                [identity](ByteView message) { return identity->sign(message); },
                [&vault] { return vault.next_hlc(now_ms()); }};
  return flush_outbox(conn, author);
}

// Takes no flush lock itself; flush and apply_remote_ops both hold it around this call.
Task<std::size_t> flush_outbox(db::Handle& conn, Vault& vault) {
  co_return co_await conn.write([&vault](db::Connection& c) { return flush_outbox(c, vault); });
}

Task<std::size_t> flush(db::Pool& pool, Vault& vault) {
  // Lock first, connection second, as in apply_remote_ops: a caller waiting for the lock ties up
  // no pooled connection.
  auto guard = co_await vault.flush_lock().lock();
  SC_SEAM(flush_started);
  auto conn = co_await pool.acquire();
  co_return co_await flush_outbox(conn, vault);
}

}  // namespace spindlecrest::oplog
