// A migrated database with this device's identity, and helpers to write as other members would.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "db/db_fixture.hpp"
#include "db/pool.hpp"
#include "oplog/access.hpp"
#include "oplog/flush.hpp"
#include "oplog/materialise.hpp"
#include "oplog/store.hpp"
#include "oplog/tables.hpp"
#include "oplog/team_id.hpp"
#include "vault/identity.hpp"
#include "vault/vault.hpp"

namespace sc_test {

using namespace spindlecrest;
using namespace spindlecrest::oplog;

struct OplogDb {
  MigratedDb db;
  std::shared_ptr<Vault> vault = new_vault();
  Identity me;
  std::string personal;

  explicit OplogDb(const std::string& name) : db(name), me(generate_identity(new_ulid_string(), new_ulid_string())) {
    // Relies on the migrations having made a Personal workspace, since the optional is
    // dereferenced straight away.
    personal = *scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0");
    add_user(me, "Me");
    exec("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", me.user_id);
    // Comes last, so that whatever the setup queued is neither counted nor flushed by a test.
    exec("DELETE FROM oplog_outbox");
  }

  // A flush signs with the vault's identity, so a test that flushes calls this first. The identity
  // is built again from its secret, which leaves me with the fixture.
  void unlock() { vault->unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret())); }

  template <class... A>
  db::Rows query(std::string_view sql, A&&... args) {
    return block_on(db.db().query(sql, std::forward<A>(args)...));
  }
  template <class... A>
  void exec(std::string_view sql, A&&... args) {
    block_on(db.db().execute(sql, std::forward<A>(args)...));
  }
  // Callers dereference the optional where a value must exist, or test it where the absence of one
  // is the point.
  template <class T, class... A>
  std::optional<T> scalar(std::string_view sql, A&&... args) {
    return block_on(db.db().scalar<T>(sql, std::forward<A>(args)...));
  }
  // The text is pasted in after FROM, so a caller can add a condition, as in count("connections
  // WHERE id = 'U'").
  std::int64_t count(std::string_view table) {
    return *scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table));
  }

  std::size_t flush() { return block_on(oplog::flush(db.db(), *vault)); }
  // Runs `fn` on one connection on the blocking pool.
  template <class F>
  auto on_connection(F fn) {
    // Waiting here is what lets callers capture their local variables by reference: those are
    // still alive while fn runs.
    return block_on(db.db().with(std::move(fn)));
  }

  // Writes the keys as raw bytes, unlike member_row, whose JSON needs them as hex.
  void add_user(const Identity& who, const std::string& name) {
    exec(
        "INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, 1, 1)",
        who.user_id, name, db::Blob(who.signing_key.bytes.begin(), who.signing_key.bytes.end()),
        db::Blob(who.encryption_key.bytes.begin(), who.encryption_key.bytes.end()));
  }

  // Writes the table itself, so the trigger queues the change for a later flush. Port 2222 can be
  // told from the default of 22.
  std::string insert_connection(const std::string& team, const std::string& name, const std::string& notes = "") {
    std::string id = new_ulid_string();
    exec(
        "INSERT INTO connections (id, team_id, name, host, port, username, notes, created_at, updated_at)"
        " VALUES (?, ?, ?, 'example.org', 2222, NULL, ?, 100, 100)",
        id, team, name, notes);
    return id;
  }

  // Sorted by rowid, which is the order of storing and not that of the clocks. The default
  // condition keeps the statement valid when no filter is given.
  std::vector<Op> ops(std::string_view where = "1 = 1") {
    std::vector<Op> out;
    for (auto& row : query(std::string(kSelectOp) + " WHERE " + std::string(where) + " ORDER BY rowid")) {
      out.push_back(read_op(row));
    }
    return out;
  }
};

// Another member's operations, signed with its own identity and stored as if received.
struct Remote {
  Identity id;
  std::string team;
  // Each Remote has a clock of its own, and its starting value decides whose operations sort
  // first.
  std::uint64_t ms = 1'000;

  // Signing is the last step, so a field that a caller changes afterwards no longer fits the
  // signature. Raising ms gives each operation a later clock than the one before.
  Op op(std::string table, std::string record, std::string action, const Json& payload) {
    Op o;
    o.op_id = new_ulid_string();
    o.team_id = team;
    o.target_table = std::move(table);
    o.record_id = std::move(record);
    o.action = std::move(action);
    o.payload_json = payload.dump();
    o.hlc = format_hlc({ms++, 0, id.device_id});
    o.author_user_id = id.user_id;
    o.author_device_id = id.device_id;
    auto sig = id.sign(o.signing_bytes());
    o.signature.assign(sig.begin(), sig.end());
    return o;
  }

  // The hex is upper-case, as in the images the triggers write.
  static Json member_row(const Identity& who, const std::string& name, const std::string& role) {
    return {{"added_by", nullptr},
            {"created_at", 1},
            {"display_name", name},
            {"ed25519_pubkey", to_hex_upper(who.signing_key.span())},
            {"is_deleted", 0},
            {"role", role},
            {"x25519_pubkey", to_hex_upper(who.encryption_key.span())}};
  }
};

// Stores operations as received, decides validity and rebuilds their records, as applying does.
inline void store_remote(db::Connection& c, const std::vector<Op>& ops) {
  // Opens its own transaction, so the connection must not already be in one. Deferring foreign
  // keys has to follow BEGIN, because SQLite drops that setting at each commit; references then
  // need to hold only at COMMIT.
  c.execute("BEGIN IMMEDIATE");
  c.execute("PRAGMA defer_foreign_keys = ON");
  // As a set, it has each record rebuilt once, however many operations touch it.
  std::set<std::tuple<std::string, std::string, std::string>> records;
  for (const auto& op : ops) {
    insert_op(c, op, std::string_view("PEER"));
    records.emplace(op.team_id, op.target_table, op.record_id);
  }
  std::set<std::string> teams;
  for (const auto& [team, table, record] : records) teams.insert(team);
  // Validity is settled before the rebuild below, which builds rows only from operations that
  // count. Starting at 0 with the recheck on judges the team's whole log again; Personal
  // workspaces skip this.
  for (const auto& team : teams) {
    if (is_shared_team(team)) check_validity(c, team, 0, true);
  }
  // The set sorts by table name, so a connection can be rebuilt before the credential it names;
  // the deferred foreign keys allow that. The table of each operation must be in the registry, as
  // the lookup is dereferenced unchecked.
  for (const auto& [team, table, record] : records) materialise_record(c, *find_table(table), record, team);
  // Keeps a later flush from turning received changes into this device's own operations. It also
  // drops local changes that were queued before the call.
  c.execute("DELETE FROM oplog_outbox");
  c.execute("COMMIT");
}

}  // namespace sc_test
