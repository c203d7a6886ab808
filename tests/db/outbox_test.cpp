/*
 * Checks how changes to synced tables reach oplog_outbox, as JSON images of the row before and
 * after the change. The usual pattern is to note the highest seq with last_seq, run one statement,
 * and read what came after it with outbox_after. Both helpers take a Handle, so they work on a
 * pool and inside an open transaction. Two further paths produce the same kind of image without a
 * new change: the backfill, tested by filling a file at an early schema version and then opening
 * it with the full set, and the SQL built by image_sql, compared with what the triggers captured.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "db/outbox.hpp"
#include "db_fixture.hpp"

using namespace spindlecrest;
using namespace spindlecrest::db;
using sc_test::MigratedDb;

namespace {

// The members stand in the order of the SELECT in outbox_after, which fills them by position.
// old_row is optional because an insert has no earlier image.
struct Captured {
  std::string table, record_id, team_id;
  std::optional<std::string> old_row;
  std::string new_row;
};

// The bound is exclusive, so passing last_seq yields just the entries made since then, and passing
// 0 yields the whole outbox. Given a transaction, it also sees that transaction's uncommitted
// entries.
std::vector<Captured> outbox_after(Handle& db, std::int64_t seq) {
  std::vector<Captured> out;
  for (auto& r : block_on(db.query("SELECT target_table, record_id, team_id, old_row, new_row FROM oplog_outbox "
                                   "WHERE seq > ? ORDER BY seq",
                                   seq))) {
    out.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2),
                   r.get<std::optional<std::string>>(3), r.get<std::string>(4)});
  }
  return out;
}

// MAX over an empty table is NULL, which COALESCE turns into 0, the bound that selects everything.
std::int64_t last_seq(Handle& db) {
  return block_on(db.scalar<std::int64_t>("SELECT COALESCE(MAX(seq), 0) FROM oplog_outbox")).value_or(0);
}

// Rows every case can point at: a second workspace, a credential, a jump host, a tag.
void add_fixture_rows(Handle& db) {
  // The workspace comes first because the rows below name it. These inserts fire the triggers too,
  // so a test must take its seq after this call or expect the extra entries.
  block_on(db.execute("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T1', 'Ops', 1, 1);"));
  block_on(
      db.execute("INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at) "
                 "VALUES ('CR0', 'T1', 'agent', 'AGENT', 1, 1)"));
  block_on(
      db.execute("INSERT INTO connections (id, team_id, name, host, created_at, updated_at) "
                 "VALUES ('C0', 'T1', 'jump', 'j.example', 1, 1)"));
  block_on(
      db.execute("INSERT INTO tags (id, team_id, value, created_at, updated_at) VALUES ('G0', 'T1', 'prod', 1, 1)"));
}

}  // namespace

// One case per synced table: the insert's image (typed), a synced update, an update of a column that
// is not synced.
TEST(OutboxTriggers, EverySyncedTableCapturesInsertsAndSyncedUpdatesOnly) {
  // The image is compared as exact text, so key order and number formatting count. Blobs appear as
  // uppercase hex, so x'00ab10' gives "00AB10", and columns the insert leaves out show their
  // defaults or null. Neither team_id nor updated_at is part of an image. Tables with a compound
  // key join it with a colon, as in "C0:G0" or "7:U1".
  struct Case {
    const char* table;
    const char* insert;
    const char* record_id;
    const char* image;
    const char* synced_update;
    const char* unsynced_update;
  } cases[] = {
      {"teams", "INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T2', 'Dev', 5, 5)", "T2",
       R"({"name":"Dev","description":"","is_personal":0,"key_version":0,"created_by":null,"created_at":5,"is_deleted":0})",
       "UPDATE teams SET key_version = 3 WHERE team_id = 'T2'",
       "UPDATE teams SET updated_at = 9, field_clocks = '{}', encrypted_team_key = x'00' WHERE team_id = 'T2'"},
      {"credentials",
       "INSERT INTO credentials (id, team_id, name, cred_type, username, encrypted_secret, created_at, updated_at) "
       "VALUES ('CR1', 'T1', 'pw', 'PASSWORD', 'root', x'00ab10', 5, 5)",
       "CR1",
       R"({"name":"pw","cred_type":"PASSWORD","username":"root","encrypted_secret":"00AB10","public_key":null,"fingerprint":null,"has_passphrase":0,"created_at":5,"is_deleted":0})",
       "UPDATE credentials SET encrypted_secret = NULL, is_deleted = 1 WHERE id = 'CR1'",
       "UPDATE credentials SET legacy_secret = x'01', updated_at = 7 WHERE id = 'CR1'"},
      {"connections",
       "INSERT INTO connections (id, team_id, name, host, credential_id, jump_host_id, created_at, updated_at) "
       "VALUES ('C1', 'T1', 'web', 'w.example', 'CR0', 'C0', 5, 5)",
       "C1",
       R"({"name":"web","host":"w.example","port":22,"username":null,"credential_id":"CR0","jump_host_id":"C0","notes":"","port_forwards":"[]","created_at":5,"is_deleted":0})",
       "UPDATE connections SET name = name WHERE id = 'C1'", "UPDATE connections SET updated_at = 8 WHERE id = 'C1'"},
      {"tags",
       "INSERT INTO tags (id, team_id, key, value, color, created_at, updated_at) VALUES ('G1', 'T1', 'env', 'prod', '#ff0000', 5, 5)",
       "G1", R"({"key":"env","value":"prod","color":"#ff0000","created_at":5,"is_deleted":0})",
       "UPDATE tags SET is_deleted = 1, updated_at = 6 WHERE id = 'G1'",
       "UPDATE tags SET field_clocks = '{\"value\":\"x\"}' WHERE id = 'G1'"},
      {"connection_tags",
       "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES ('C0', 'G0', 'T1', 5)", "C0:G0",
       R"({"connection_id":"C0","tag_id":"G0","is_deleted":0})",
       "UPDATE connection_tags SET is_deleted = 1 WHERE connection_id = 'C0'",
       "UPDATE connection_tags SET updated_at = 9 WHERE connection_id = 'C0'"},
      {"known_hosts",
       "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at) "
       "VALUES ('K1', 'T1', 'h.example', 2222, 'ssh-ed25519', 'AAAA', 'SHA256:x', 5, 5)",
       "K1",
       R"({"host":"h.example","port":2222,"key_type":"ssh-ed25519","public_key":"AAAA","fingerprint":"SHA256:x","is_cert_authority":0,"created_at":5,"is_deleted":0})",
       "UPDATE known_hosts SET is_cert_authority = 1 WHERE id = 'K1'",
       "UPDATE known_hosts SET updated_at = 6 WHERE id = 'K1'"},
      {"team_members",
       "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
       "VALUES ('T1', 'U1', 'Ann', 'EDITOR', x'0102', x'a0b0', 5, 5)",
       "U1",
       R"({"display_name":"Ann","role":"EDITOR","ed25519_pubkey":"0102","x25519_pubkey":"A0B0","added_by":null,"created_at":5,"is_deleted":0,"seen_through":null,"heads":null})",
       "UPDATE team_members SET role = 'ADMIN' WHERE user_id = 'U1'",
       "UPDATE team_members SET updated_at = 6, field_clocks = '{}' WHERE user_id = 'U1'"},
      {"team_keys",
       "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at) "
       "VALUES ('T1', 7, 'U1', x'ff00', 'U0', 5)",
       "7:U1", R"({"key_version":7,"recipient_user_id":"U1","wrapped_key":"FF00","created_by":"U0","created_at":5})",
       "UPDATE team_keys SET created_by = 'U2' WHERE key_version = 7",
       "UPDATE team_keys SET updated_at = 6 WHERE key_version = 7"},
  };
  // Ties the list to the synced tables: adding one without a case here fails at once.
  ASSERT_EQ(std::size(cases), outbox_tables().size());
  MigratedDb d("triggers");
  add_fixture_rows(d.db());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // The mark is taken again before each of the three statements, so every check sees the entries
    // of one statement alone.
    auto seq = last_seq(d.db());
    block_on(d.db().execute(c.insert));
    auto rows = outbox_after(d.db(), seq);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].table, c.table);
    EXPECT_EQ(rows[0].record_id, c.record_id);
    // A workspace is its own team, so the teams case expects T2, where the other rows belong to
    // T1.
    EXPECT_EQ(rows[0].team_id, std::string(c.table) == "teams" ? "T2" : "T1");
    EXPECT_FALSE(rows[0].old_row);
    EXPECT_EQ(rows[0].new_row, c.image);

    seq = last_seq(d.db());
    // An entry depends on which columns the update names, not on whether a value changes: the
    // connections case sets name to itself and still needs one entry.
    block_on(d.db().execute(c.synced_update));
    rows = outbox_after(d.db(), seq);
    ASSERT_EQ(rows.size(), 1u);
    // The old image is the full row as inserted, not just the changed columns, so it must equal
    // the insert's image to the letter.
    EXPECT_EQ(rows[0].old_row.value_or(""), c.image);
    EXPECT_EQ(rows[0].record_id, c.record_id);

    seq = last_seq(d.db());
    // Columns such as updated_at and field_clocks are local bookkeeping to the triggers: setting
    // them alone queues nothing, though setting is_deleted and updated_at together, as the tags
    // case does, queues one entry.
    block_on(d.db().execute(c.unsynced_update));
    EXPECT_TRUE(outbox_after(d.db(), seq).empty());
  }
  // The NULL secret of the update above reads as null, never as the empty text.
  auto cred = outbox_after(d.db(), 0);
  // Requiring an old row skips the credential inserts, including the fixture's, and lands on the
  // update that set the secret to NULL.
  auto it = std::find_if(cred.begin(), cred.end(), [](auto& r) { return r.table == "credentials" && r.old_row; });
  ASSERT_NE(it, cred.end());
  EXPECT_TRUE(parse_json(it->new_row)["encrypted_secret"].is_null());
}

TEST(OutboxTriggers, ARolledBackChangeLeavesNoEntry) {
  MigratedDb d("rollback");
  auto seq = last_seq(d.db());
  {
    auto tx = block_on(d.db().begin());
    block_on(tx.execute("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T9', 'Gone', 1, 1)"));
    // Read through the transaction itself, this shows that the trigger did fire, so the empty
    // result further down is due to the rollback.
    EXPECT_EQ(outbox_after(tx, seq).size(), 1u);
    block_on(tx.rollback());
  }
  {
    // The second way to abandon a change: the object goes out of scope with neither commit nor
    // rollback.
    auto tx = block_on(d.db().begin());
    block_on(tx.execute("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES ('T8', 'Dropped', 1, 1)"));
  }  // dropped without commit
  // The mark dates from before both transactions, so one query covers both.
  EXPECT_TRUE(outbox_after(d.db(), seq).empty());
  EXPECT_FALSE(block_on(d.db().query_opt("SELECT 1 FROM teams WHERE team_id IN ('T8', 'T9')")));
}

// Records written before the outbox existed are queued when it arrives, every jump host before the
// connections that go through it, even when the jump host is the newer record.
TEST(OutboxBackfill, QueuesEveryRecordParentsFirst) {
  sc_test::TempDir dir("sc-db-backfill");
  auto file = dir / "spindlecrest.db";
  auto& all = carried_migrations();
  // The first four migrations give a schema without the outbox, so the rows written below leave no
  // entries until the file is opened with the full set.
  std::vector<Migration> first(all.begin(), all.begin() + 4);
  {
    auto pool = block_on(open_database(default_pool_options(file), first));
    // Selecting from teams supplies the generated id of the seeded workspace. It is the single row
    // there, so each of these statements inserts one record.
    block_on(pool->execute(
        "INSERT INTO credentials (id, team_id, name, cred_type, encrypted_secret, created_at, updated_at) "
        "SELECT 'CR1', team_id, 'pw', 'PASSWORD', x'0102', 20, 20 FROM teams"));
    // C1 (oldest) goes through C3 (newest), which goes through C2.
    for (auto [id, at] : {std::pair{"C1", 10}, {"C2", 30}, {"C3", 40}}) {
      // C2 is marked deleted and must be queued all the same, since C3 still refers to it.
      block_on(
          pool->execute("INSERT INTO connections (id, team_id, name, host, created_at, updated_at, is_deleted) "
                        "SELECT ?, team_id, ?, 'h', ?, ?, ? FROM teams",
                        id, id, at, at, std::string(id) == "C2" ? 1 : 0));
    }
    // The links are set once all three rows exist, because C1 is inserted before the C3 it points
    // to.
    block_on(pool->execute("UPDATE connections SET jump_host_id = 'C2' WHERE id = 'C3'"));
    block_on(pool->execute("UPDATE connections SET jump_host_id = 'C3' WHERE id = 'C1'"));
    block_on(pool->execute(
        "INSERT INTO tags (id, team_id, value, created_at, updated_at) SELECT 'G1', team_id, 'x', 5, 5 FROM teams"));
    block_on(
        pool->execute("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) "
                      "SELECT 'C1', 'G1', team_id, 50 FROM teams"));
    block_on(pool->close());
  }
  // Runs the remaining migrations on the filled file, the backfill among them.
  auto pool = block_on(open_database(file));
  std::vector<std::string> order;
  for (auto& r : block_on(pool->query("SELECT target_table, record_id, old_row FROM oplog_outbox ORDER BY seq"))) {
    // A backfilled record looks like an insert: there is no old image.
    EXPECT_TRUE(r.is_null(2));
    order.push_back(r.get<std::string>(0) + " " + r.get<std::string>(1));
  }
  // One workspace, one credential, one tag, three connections and one connection tag make 7.
  ASSERT_EQ(order.size(), 7u);
  // The workspace id is generated, so just the table name is compared. By age the connections
  // would come as C1, C2, C3; following the jump hosts gives C2, C3, C1.
  EXPECT_EQ(order[0].substr(0, 6), "teams ");
  EXPECT_EQ(std::vector<std::string>(order.begin() + 1, order.end()),
            (std::vector<std::string>{"credentials CR1", "tags G1", "connections C2", "connections C3",
                                      "connections C1", "connection_tags C1:G1"}));
  // The secret moved to the device-local column before the backfill saw it.
  auto cred = block_on(pool->query_one("SELECT encrypted_secret, hex(legacy_secret) FROM credentials"));
  // The old secret is kept under legacy_secret and the synced column is empty, so the queued image
  // checked below must hold null too.
  EXPECT_TRUE(cred.is_null(0));
  EXPECT_EQ(cred.get<std::string>(1), "0102");
  auto image =
      block_on(pool->scalar<std::string>("SELECT new_row FROM oplog_outbox WHERE target_table = 'credentials'"));
  EXPECT_TRUE(parse_json(*image)["encrypted_secret"].is_null());
  block_on(pool->close());
  std::filesystem::remove_all(dir);
}

// A later re-queue of existing records renders exactly the images the triggers wrote.
TEST(OutboxImages, RequeuedImagesEqualTheTriggers) {
  MigratedDb d("requeue");
  add_fixture_rows(d.db());
  block_on(d.db().execute(
      "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES ('C0', 'G0', 'T1', 5)"));
  // Read after the last insert, and with no updates made, so each record has a single entry and
  // its new_row is the current image. Bound 0 includes the seeded workspace, which the loop also
  // meets.
  auto captured = outbox_after(d.db(), 0);
  for (const auto& table : outbox_tables()) {
    // Nothing above inserts into these two tables, so there is no captured image to compare.
    if (table.name == "team_members" || table.name == "team_keys") continue;
    SCOPED_TRACE(std::string(table.name));
    // Both helpers get the alias r, which must match the one given after the table name.
    std::string sql = "SELECT " + record_id_sql(table, "r") + ", " + image_sql(table, "r") + " FROM " +
                      std::string(table.name) + " r";
    for (auto& row : block_on(d.db().query(sql))) {
      auto id = row.get<std::string>(0);
      auto it = std::find_if(captured.begin(), captured.end(),
                             [&](auto& c) { return c.table == table.name && c.record_id == id; });
      // Has to stop the test, as the iterator is dereferenced next.
      ASSERT_NE(it, captured.end()) << id;
      EXPECT_EQ(row.get<std::string>(1), it->new_row);
    }
  }
  // An unknown table and an image token without its row part are both refused by throwing, rather
  // than left in the text.
  EXPECT_THROW(expand_outbox_tokens("{{image:nope:NEW}}"), std::invalid_argument);
  EXPECT_THROW(expand_outbox_tokens("{{image:teams}}"), std::invalid_argument);
  EXPECT_EQ(expand_outbox_tokens("{{columns:tags}}"), R"("key", "value", "color", "created_at", "is_deleted")");
  // A migration's text keeps the columns known when it was written.
  const std::string members =
      R"("display_name", "role", "ed25519_pubkey", "x25519_pubkey", "added_by", "created_at", "is_deleted")";
  // The second argument is a migration version: at 12 the list ends with is_deleted, at 13 it
  // gains seen_through, and at 17 heads as well. Expanding an old migration with today's columns
  // would change its text.
  EXPECT_EQ(expand_outbox_tokens("{{columns:team_members}}", 12), members);
  EXPECT_EQ(expand_outbox_tokens("{{columns:team_members}}", 13), members + R"(, "seen_through")");
  EXPECT_EQ(expand_outbox_tokens("{{columns:team_members}}", 17), members + R"(, "seen_through", "heads")");
}
