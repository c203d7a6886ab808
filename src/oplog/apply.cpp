#include "oplog/apply.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "credentials/credential.hpp"
#include "db/pool.hpp"
#include "db/teams.hpp"
#include "membership/keys.hpp"
#include "oplog/access.hpp"
#include "oplog/flush.hpp"
#include "oplog/hlc.hpp"
#include "oplog/materialise.hpp"
#include "oplog/store.hpp"
#include "oplog/tables.hpp"
#include "oplog/team_id.hpp"
#include "records/tags.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::oplog {

namespace {

struct FailedRecord {
  std::string table;
  std::string record_id;
  std::string message;
};

// One batch as applied on the connection, before the tag merges.
struct Batch {
  ApplyOutcome outcome;
  std::vector<FailedRecord> failed;
  std::set<std::string> tag_merges;
};

bool valid_integer(const Json& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return true;
}

bool valid_hex(const std::string& s) {
  if (s.size() % 2 != 0) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

bool known_cred_type(const std::string& text) {
  try {
    parse_cred_type(text);
    return true;
  } catch (const AppError&) {
    return false;
  }
}

// Key versions are u32 and never 0.
bool valid_key_version(const Json& v) {
  return v.is_number_integer() && v >= 1 && v <= static_cast<std::int64_t>(0xFFFFFFFFll);
}

// Check 9: every field a synced column with a value of its type.
std::optional<std::string> field_refusal(const SyncedTable& table, const Json& payload) {
  std::vector<std::string> keys;
  keys.reserve(payload.size());
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    const SyncedColumn* column = table.column(key);
    if (column == nullptr) return fmt::format("unknown field {}", key);
    const Json& v = payload.at(key);
    bool ok = false;
    if (v.is_null()) {
      ok = column->kind == ColumnKind::Nullable;
    } else {
      switch (column->type) {
        case ColumnType::Integer: ok = valid_integer(v); break;
        case ColumnType::Text: ok = v.is_string(); break;
        case ColumnType::Blob: ok = v.is_string() && valid_hex(v.get_ref<const std::string&>()); break;
      }
    }
    if (!ok) return fmt::format("wrong type for field {}", key);
    if ((table.name == "credentials" && key == "cred_type" && !known_cred_type(v.get<std::string>())) ||
        (table.name == "team_members" && key == "role" && !parse_role(v.get_ref<const std::string&>())) ||
        (table.name == "team_keys" && key == "key_version" && !valid_key_version(v))) {
      return fmt::format("invalid value for field {}", key);
    }
  }
  return std::nullopt;
}

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Check 10: the record id is the one the payload names.
bool record_id_matches(const Op& op, const Json& payload) {
  if (op.target_table == "teams") return op.record_id == op.team_id;
  const char* first = nullptr;
  const char* second = nullptr;
  if (op.target_table == "team_keys") {
    first = "key_version";
    second = "recipient_user_id";
  } else if (op.target_table == "connection_tags") {
    first = "connection_id";
    second = "tag_id";
  } else {
    return true;
  }
  auto a = payload.find(first);
  auto b = payload.find(second);
  // A link's connection id holds no ":", so that its record id splits one way only.
  if (op.target_table == "connection_tags" && a != payload.end() && as_text(*a).find(':') != std::string::npos) {
    return false;
  }
  if (a != payload.end() && b != payload.end()) return as_text(*a) + ":" + as_text(*b) == op.record_id;
  if (a != payload.end() || b != payload.end()) return false;
  return op.record_id.find(':') != std::string::npos;
}

// Checks 2-12 of one operation not yet stored; the reason it is refused, or none.
// Throws for a database error and for a vault locked meanwhile.
std::optional<std::string> refusal(db::Connection& c, Vault& vault, const Op& op) {
  const SyncedTable* table = find_table(op.target_table);
  if (table == nullptr) return fmt::format("unknown table {}", op.target_table);
  if (op.action != "INSERT" && op.action != "UPDATE" && op.action != "DELETE") {
    return fmt::format("unknown action {}", op.action);
  }
  if (op.op_id.empty() || op.op_id.size() > 64 || op.record_id.empty() || op.team_id.empty()) return "missing ids";

  const bool shared = is_shared_team(op.team_id);
  // A Personal workspace's operations sign no prev, so none may carry one.
  if (op.prev.size() > 64 || op.prev == op.op_id || (!shared && !op.prev.empty())) return "invalid previous operation";
  if (!shared) {
    // Only this user's own devices write a Personal workspace.
    auto own = vault.vault_identity();
    if (!own) throw vault_locked();
    if (op.author_user_id != own->user_id) return "unknown author";
    if (!verify_op(op, own->signing_key.span())) return "bad signature";
  }

  Hlc hlc;
  try {
    hlc = parse_hlc(op.hlc);
  } catch (const AppError& e) {
    return e.text();
  }
  if (hlc.node != op.author_device_id) return "timestamp is from another device";

  Json payload;
  try {
    payload = parse_json(op.payload_json);
  } catch (const AppError&) {
    return "payload is not a JSON object";
  }
  if (!payload.is_object()) return "payload is not a JSON object";
  if (auto reason = field_refusal(*table, payload)) return reason;
  if (!record_id_matches(op, payload)) return "record id doesn't match the record";

  if (!shared) {
    if (op.target_table == "team_members") return "a Personal workspace has no members";
    auto holder = c.query("SELECT 1 FROM team_keys WHERE team_id = ? AND recipient_user_id = ? LIMIT 1", op.team_id,
                          op.author_user_id);
    if (holder.empty()) return "the author isn't a member of this workspace";
  }

  // A locked vault fails the batch: refusing would make the sender's pull move past these for good.
  if (!vault.vault_is_unlocked()) throw vault_locked();
  try {
    check_drift(hlc, now_ms());
  } catch (const AppError& e) {
    return e.text();
  }
  vault.witness_hlc(hlc);
  return std::nullopt;
}

// The key a shared workspace holds for the operation's author: the member row's, or for the
// founder's own first row the key its team id is made from.
std::optional<db::Blob> author_key(db::Connection& c, const Op& op) {
  auto key = c.query("SELECT ed25519_pubkey FROM team_members WHERE team_id = ? AND user_id = ?", op.team_id,
                     op.author_user_id);
  if (!key.empty()) return key[0].get<db::Blob>(0);
  if (op.target_table != "team_members" || op.record_id != op.author_user_id) return std::nullopt;
  auto tag = founder_tag_of_team(op.team_id);
  try {
    Json payload = parse_json(op.payload_json);
    auto it = payload.find("ed25519_pubkey");
    if (!tag || !payload.is_object() || it == payload.end() || !it->is_string()) return std::nullopt;
    auto bytes = from_hex(it->get_ref<const std::string&>());
    if (!bytes || founder_tag(*bytes) != *tag) return std::nullopt;
    return db::Blob(bytes->begin(), bytes->end());
  } catch (const AppError&) {
    return std::nullopt;
  }
}

bool verifies_as_author(db::Connection& c, const Op& op) {
  auto key = author_key(c, op);
  return key && verify_op(op, *key);
}

// Whether a stored operation of a shared workspace gives way to another with its id: it does not
// count, and it does not verify under its author's key where the other one does. An id seen and
// copied under a bad signature never keeps the genuine operation out.
bool gives_way(db::Connection& c, const StoredOp& stored, const Op& op) {
  if (stored.valid || stored.op == op || !is_shared_team(stored.op.team_id) || stored.op.team_id != op.team_id) {
    return false;
  }
  return !verifies_as_author(c, stored.op) && verifies_as_author(c, op);
}

// A constraint violation rolls back this record only and is reported; other errors propagate.
void materialise_tolerant(db::Connection& c, const SyncedTable& table, const std::string& record_id,
                          const std::string& team_id, Batch& batch) {
  c.execute("SAVEPOINT materialise");
  try {
    materialise_record(c, table, record_id, team_id);
  } catch (const AppError& e) {
    const int code = sqlite3_extended_errcode(c.raw());
    if (e.kind() != ErrorKind::Db || (code & 0xff) != SQLITE_CONSTRAINT) throw;
    c.execute("ROLLBACK TO materialise");
    c.execute("RELEASE materialise");
    batch.outcome.failed.emplace_back(record_id, e.text());
    batch.failed.push_back({std::string(table.name), record_id, e.text()});
    return;
  }
  c.execute("RELEASE materialise");
}

Batch apply_batch(db::Connection& c, Vault& vault, const std::vector<Op>& ops,
                  const std::optional<std::string>& source_node) {
  Batch batch;
  ApplyOutcome& out = batch.outcome;
  c.execute("PRAGMA defer_foreign_keys = ON");
  const auto outbox_mark = c.query("SELECT COALESCE(MAX(seq), 0) FROM oplog_outbox").at(0).get<std::int64_t>(0);
  const auto position = c.query("SELECT COALESCE(MAX(rowid), 0) FROM operations_log").at(0).get<std::int64_t>(0);

  std::map<std::string, bool> touched;  // shared workspaces; true when a team_members op came
  std::set<std::tuple<std::string, std::string, std::string>> records;  // (team, table, record)
  const std::optional<std::string_view> source =
      source_node ? std::optional<std::string_view>(*source_node) : std::nullopt;

  for (const auto& op : ops) {
    auto stored = c.query(std::string(kSelectStoredOp) + " WHERE op_id = ?", op.op_id);
    const bool replaces = !stored.empty() && gives_way(c, read_stored_op(stored[0]), op);
    if (!stored.empty() && !replaces) {
      ++out.duplicates;
      continue;
    }
    if (auto reason = refusal(c, vault, op)) {
      out.rejected.emplace_back(op.op_id, std::move(*reason));
      continue;
    }
    if (replaces) c.execute("DELETE FROM operations_log WHERE op_id = ?", op.op_id);
    insert_op(c, op, source);
    if (replaces) {
      // A log position of its own, past every other: the one it replaces may have been the last.
      c.execute("UPDATE operations_log SET rowid = (SELECT MAX(rowid) + 1 FROM operations_log) WHERE op_id = ?",
                op.op_id);
    }
    if (is_shared_team(op.team_id)) {
      bool& members = touched[op.team_id];
      members = members || op.target_table == "team_members";
    } else {
      records.emplace(op.team_id, op.target_table, op.record_id);
      // Another device of the user keyed its Personal workspace too: the vault takes that key.
      if (op.target_table == "team_keys" || op.target_table == "teams") out.key_workspaces.insert(op.team_id);
    }
    ++out.applied;
  }

  for (const auto& [team_id, table_name, record_id] : records) {
    materialise_tolerant(c, *find_table(table_name), record_id, team_id, batch);
    if (table_name == "tags") batch.tag_merges.insert(team_id);
  }

  for (const auto& [team_id, members_changed] : touched) {
    ValidityOutcome validity = check_validity(c, team_id, position, members_changed);
    out.applied -= validity.not_counted.size();
    out.pending += validity.not_counted.size();
    bool members = false;
    for (const auto& [table_name, record_id] : validity.changed) {
      if (table_name == "tags") batch.tag_merges.insert(team_id);
      if (table_name == "team_members" || table_name == "team_keys" || table_name == "teams") {
        out.key_workspaces.insert(team_id);
      }
      members = members || table_name == "team_members";
      materialise_tolerant(c, *find_table(table_name), record_id, team_id, batch);
    }
    if (members) refresh_users(c, team_id);
  }

  // What the triggers wrote while rebuilding is this batch's echo, not a change of this device.
  c.execute("DELETE FROM oplog_outbox WHERE seq > ?", outbox_mark);
  return batch;
}

Task<Batch> apply_in(db::Handle& tx, Vault& vault, const std::vector<Op>& ops,
                     const std::optional<std::string>& source_node) {
  if (!vault.vault_is_unlocked()) throw vault_locked();
  auto fn = [&](db::Connection& c) { return apply_batch(c, vault, ops, source_node); };
  Batch batch = co_await tx.with(fn);
  for (const auto& team_id : batch.tag_merges) {
    batch.outcome.merged_tags += static_cast<std::size_t>(co_await merge_duplicate_tags(tx, team_id));
  }
  co_return batch;
}

}  // namespace

Task<ApplyOutcome> apply_ops(db::Handle& tx, Vault& vault, std::vector<Op> ops,
                             std::optional<std::string> source_node) {
  Batch batch = co_await apply_in(tx, vault, ops, source_node);
  co_return std::move(batch.outcome);
}

Task<ApplyOutcome> apply_remote_ops(db::Pool& pool, Vault& vault, std::vector<Op> ops, std::string source_node) {
  if (!vault.vault_is_unlocked()) throw vault_locked();
  Batch batch;
  {
    auto guard = co_await vault.flush_lock().lock();
    auto conn = co_await pool.acquire();
    co_await flush_outbox(conn, vault);
    auto tx = co_await db::Tx::begin(std::move(conn));
    batch = co_await apply_in(tx, vault, ops, std::optional<std::string>(std::move(source_node)));
    co_await tx.commit();
    if (batch.outcome.merged_tags > 0) {
      auto again = co_await pool.acquire();
      co_await flush_outbox(again, vault);
    }
  }
  for (const auto& f : batch.failed) {
    log::warn(log::kOplog, "{} {}: not materialised: {}", log::safe(f.table), log::safe(f.record_id),
              log::safe(f.message));
  }
  ApplyOutcome out = std::move(batch.outcome);
  for (const auto& team_id : out.key_workspaces) {
    try {
      std::set<std::string> one{team_id};
      co_await membership::maintain_team(pool, vault, std::move(one));
    } catch (const AppError& e) {
      log::warn(log::kMembership, "team {}: key maintenance failed: {}", log::safe(team_id), log::safe(e.display()));
      if (!out.key_error) out.key_error = e.display();
    }
  }
  co_return out;
}

}  // namespace spindlecrest::oplog
