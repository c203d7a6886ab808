// Rebuilding records from the log, and the validity walk on a real file.
#include "oplog/oplog_fixture.hpp"

namespace sc_test {
namespace {

// Operations of the personal workspace written straight into the log (they count when stored).
struct Log {
  // Held by reference, so the database has to outlive the Log; each test declares t first.
  OplogDb& t;
  std::string team;

  // Leaves signature and prev unset and makes each operation an UPDATE, so a row comes into being
  // through the fields in the payload and not through the action. A caller passes op_id only where
  // its order matters, as in the tie test.
  Op op(const std::string& table, const std::string& record, const std::string& hlc, const Json& payload,
        std::string op_id = new_ulid_string()) {
    Op o;
    o.op_id = std::move(op_id);
    o.team_id = team;
    o.target_table = table;
    o.record_id = record;
    o.action = "UPDATE";
    o.payload_json = payload.dump();
    o.hlc = hlc;
    o.author_user_id = t.me.user_id;
    o.author_device_id = "D";
    return o;
  }
  // Puts the operations into the log in the order of the vector and rebuilds nothing, which is why
  // the tests call rebuild afterwards.
  void store(const std::vector<Op>& ops) {
    t.on_connection([&](db::Connection& c) {
      c.execute("PRAGMA defer_foreign_keys = ON");
      for (const auto& o : ops) insert_op(c, o, std::nullopt);
    });
  }
  void rebuild(const std::string& table, const std::string& record) {
    t.on_connection([&](db::Connection& c) { materialise_record(c, *find_table(table), record, team); });
  }
  // The arrival-order test compares this column list position by position, so a column added here
  // is compared there too. The id is left out because it differs between the two records.
  db::Row row(const std::string& sql_where) {
    return t
        .query(
            "SELECT name, host, port, notes, port_forwards, is_deleted, field_clocks, updated_at, username"
            " FROM connections WHERE " +
            sql_where)
        .at(0);
  }
};

// Enough to build a connection. An update that carries only notes builds none, as record U shows
// further down.
const Json kCreate = {{"created_at", 1}, {"host", "h"}, {"name", "first"}};

TEST(Materialise, ArrivalOrderDoesNotMatter) {
  OplogDb t("mat-order");
  Log log{t, t.personal};
  // The first number is the clock's milliseconds, so a row built from both operations must end
  // with updated_at 20.
  const std::string t1 = format_hlc({10, 0, "D"}), t2 = format_hlc({20, 0, "D"});
  auto a = log.op("connections", "A", t1, kCreate);
  auto a2 = log.op("connections", "A", t2, {{"name", "second"}, {"notes", "n"}});
  auto b = a, b2 = a2;
  // B gets the same clocks and payloads as A under new op ids, so the order of storing is the one
  // difference that could show in the rows.
  b.record_id = b2.record_id = "B";
  b.op_id = new_ulid_string();
  b2.op_id = new_ulid_string();
  log.store({a, a2});
  // Newest first: B's update is already in the log when the operation that creates the record
  // arrives.
  log.store({b2, b});
  log.rebuild("connections", "A");
  log.rebuild("connections", "B");
  auto ra = log.row("id = 'A'"), rb = log.row("id = 'B'");
  for (std::size_t i = 0; i < ra.size(); ++i) EXPECT_EQ(ra.at(i), rb.at(i)) << ra.names()[i];
  EXPECT_EQ(ra.get<std::string>("name"), "second");
  EXPECT_EQ(ra.get<std::int64_t>("updated_at"), 20);
  // Each field keeps the clock of the operation that won it: name moves to t2, while host and
  // created_at stay at t1. Parsing and dumping the stored text again keeps its spacing out of the
  // comparison.
  EXPECT_EQ(Json::parse(ra.get<std::string>("field_clocks")).dump(),
            Json({{"created_at", t1}, {"host", t1}, {"name", t2}, {"notes", t2}}).dump());
  // Defaults of fields no operation set.
  EXPECT_EQ(ra.get<std::int64_t>("port"), 22);
  EXPECT_EQ(ra.get<std::string>("port_forwards"), "[]");
  EXPECT_FALSE(ra.get<std::optional<std::string>>("username"));
}

TEST(Materialise, TiesLateDeletesAndRetiredRecords) {
  OplogDb t("mat-ties");
  Log log{t, t.personal};
  const std::string t1 = format_hlc({10, 0, "D"}), t2 = format_hlc({20, 0, "D"}), t3 = format_hlc({30, 0, "D"});
  // OP3 and OP2 share the clock t2 and OP3 is stored first. If the last arrival won, notes would
  // be "y"; comparing op ids gives "z".
  log.store({log.op("connections", "C", t1, kCreate, "OP1"), log.op("connections", "C", t2, {{"notes", "z"}}, "OP3"),
             log.op("connections", "C", t2, {{"notes", "y"}}, "OP2"),
             log.op("connections", "C", t3, {{"is_deleted", 1}}, "OP4")});
  log.rebuild("connections", "C");
  auto row = log.row("id = 'C'");
  EXPECT_EQ(row.get<std::string>("notes"), "z") << "the greater op id wins a tie";
  // A delete is one more field with its own clock, so the row stays in the table. Its notes
  // survive because the payload of OP4 does not name them.
  EXPECT_EQ(row.get<std::int64_t>("is_deleted"), 1);
  EXPECT_EQ(row.get<std::int64_t>("updated_at"), 30);

  // Only an update: the record is absent, never written.
  log.store({log.op("connections", "U", t2, {{"notes", "orphan"}})});
  log.rebuild("connections", "U");
  EXPECT_EQ(t.count("connections WHERE id = 'U'"), 0);
  // Its creating operation stops counting: the row goes, and this device's own state of it.
  t.exec("UPDATE operations_log SET valid = 0 WHERE op_id = 'OP1'");
  // Added before the rebuild so that there is local state to remove. OP2, OP3 and OP4 still count,
  // but they carry only notes and is_deleted, which is not enough to build C.
  t.exec("INSERT INTO connection_local_state (connection_id, is_favorite) VALUES ('C', 1)");
  log.rebuild("connections", "C");
  EXPECT_EQ(t.count("connections WHERE id = 'C'"), 0);
  EXPECT_EQ(t.count("connection_local_state"), 0);
}

TEST(Materialise, RetiringCredentialsAndKeysAndBadValues) {
  OplogDb t("mat-retire");
  Log log{t, t.personal};
  // Both rows go in through plain SQL and are not flushed, so the log holds no operation for
  // either of them when they are rebuilt.
  t.exec(
      "INSERT INTO credentials (id, team_id, name, cred_type, encrypted_secret, created_at, updated_at)"
      " VALUES ('CR', ?, 'k', 'PASSWORD', x'0102', 1, 1)",
      t.personal);
  t.exec(
      "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at)"
      " VALUES (?, 3, 'U', x'01', 'U', 1)",
      t.personal);
  log.rebuild("credentials", "CR");
  // The record id of a team key is its version and its recipient joined by a colon, here version 3
  // for U.
  log.rebuild("team_keys", "3:U");
  EXPECT_EQ(t.count("credentials WHERE id = 'CR'"), 0) << "no operation builds it, its secret with it";
  EXPECT_EQ(t.count("team_keys"), 0);

  // Values of the wrong type become NULL; a NULL in a NOT NULL column is a database error.
  const std::string t1 = format_hlc({10, 0, "D"});
  // Three values do not fit their columns: 5 is not text, "zz" is not hex and 1.5 is not an
  // integer. The first two columns accept NULL, so it is has_passphrase that makes the write fail.
  log.store({log.op("credentials", "CR", t1,
                    {{"name", "k"},
                     {"cred_type", "KEY"},
                     {"created_at", 1},
                     {"username", 5},
                     {"encrypted_secret", "zz"},
                     {"has_passphrase", 1.5}})});
  try {
    log.rebuild("credentials", "CR");
    ADD_FAILURE() << "has_passphrase NULL was written";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Db);
  }
  // The earlier operation stays in the log. Only has_passphrase gets a newer value, which is
  // enough for the row to be written, with username and encrypted_secret still NULL.
  log.store({log.op("credentials", "CR", format_hlc({11, 0, "D"}), {{"has_passphrase", 1}})});
  log.rebuild("credentials", "CR");
  auto row = t.query("SELECT username, encrypted_secret, is_deleted FROM credentials WHERE id = 'CR'").at(0);
  EXPECT_TRUE(row.is_null(0));
  EXPECT_TRUE(row.is_null(1));
  // No operation sets is_deleted, so this 0 is the column's default.
  EXPECT_EQ(row.get<std::int64_t>(2), 0);

  // A secret written as "" (as pairing once re-signed missing ones) is no secret.
  log.store({log.op("credentials", "CR", format_hlc({11, 1, "D"}), {{"encrypted_secret", "0102"}})});
  log.rebuild("credentials", "CR");
  EXPECT_TRUE(t.scalar<db::Blob>("SELECT encrypted_secret FROM credentials WHERE id = 'CR'"));
  // All three operations are at millisecond 11, and their counters 0, 1 and 2 put them in order,
  // so the empty text beats "0102". The check above, that a secret was present, shows that the
  // NULL below comes from this operation and is not left over from "zz".
  log.store({log.op("credentials", "CR", format_hlc({11, 2, "D"}), {{"encrypted_secret", ""}})});
  log.rebuild("credentials", "CR");
  EXPECT_EQ(t.count("credentials WHERE id = 'CR' AND encrypted_secret IS NULL"), 1);

  // A stored payload that is not an object fails before anything is written.
  log.store({log.op("credentials", "CR", format_hlc({12, 0, "D"}), Json::array({1}))});
  try {
    // The payload [1] is valid JSON text, so the error comes from its shape and not from a failed
    // parse.
    log.rebuild("credentials", "CR");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Json);
  }
}

TEST(Validity, ChangedAndNotCountedFollowThePosition) {
  OplogDb t("validity");
  t.unlock();
  // The team id contains a tag made from Alice's signing key, so it can be filled in only after
  // her identity exists.
  Remote alice{generate_identity(new_ulid_string(), new_ulid_string()), ""};
  alice.team = new_team_id(alice.id.signing_key.span());
  // Bob's clock starts at 1,000,000 and Alice's at 1,000, each going up by one per operation.
  // Alice's admission of Bob, made later at 1,002, therefore still sorts before his first
  // connection.
  Remote bob{generate_identity(new_ulid_string(), new_ulid_string()), alice.team, 1'000'000};
  std::vector<Op> first{
      alice.op("team_members", alice.id.user_id, "INSERT", Remote::member_row(alice.id, "Alice", "ADMIN")),
      alice.op("teams", alice.team, "INSERT", {{"created_at", 1}, {"name", "Ops"}}),
      bob.op("connections", "BOBS", "INSERT", {{"created_at", 1}, {"host", "h"}, {"name", "b"}}),
  };
  // Bob's connection arrives before Bob is admitted but is later in the log's order.
  t.on_connection([&](db::Connection& c) { store_remote(c, first); });
  EXPECT_EQ(*t.scalar<std::int64_t>("SELECT valid FROM operations_log WHERE record_id = 'BOBS'"), 0);
  // Marks the end of the rows already judged. The three operations stored next get greater rowids,
  // so check_validity can tell them from the old ones.
  const auto after = *t.scalar<std::int64_t>("SELECT MAX(rowid) FROM operations_log");

  Op admit = alice.op("team_members", bob.id.user_id, "INSERT", Remote::member_row(bob.id, "Bob", "EDITOR"));
  Op late = bob.op("connections", "LATE", "INSERT", {{"created_at", 1}, {"host", "h"}, {"name", "l"}});
  Op reader = alice.op("connections", "GOOD", "UPDATE", {{"notes", "x"}});
  // Changed after signing, so the author is no member of the team and the signature no longer fits
  // the signed bytes.
  reader.author_user_id = "STRANGER";
  ValidityOutcome without, with;
  t.on_connection([&](db::Connection& c) {
    for (const auto* o : {&admit, &late, &reader}) insert_op(c, *o, std::string_view("PEER"));
    // The order of the two calls matters. This one already settles LATE and the admission, so the
    // second reports as changed only what the recheck adds.
    without = check_validity(c, alice.team, after, false);
    with = check_validity(c, alice.team, after, true);
  });
  // Without a recheck the old row is not looked at; the new ones are judged.
  EXPECT_EQ(without.changed,
            (std::set<std::pair<std::string, std::string>>{{"connections", "LATE"}, {"team_members", bob.id.user_id}}));
  ASSERT_EQ(without.not_counted.size(), 1u);
  EXPECT_EQ(without.not_counted[0].record_id, "GOOD");
  // With it, Bob's earlier connection counts now: changed, but not listed as not counted.
  EXPECT_EQ(with.changed, (std::set<std::pair<std::string, std::string>>{{"connections", "BOBS"}}));
  ASSERT_EQ(with.not_counted.size(), 1u);
  EXPECT_EQ(with.not_counted[0].record_id, "GOOD");
  // Alice's two founding operations, Bob's admission, BOBS and LATE make five; GOOD stays out.
  EXPECT_EQ(*t.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE valid = 1"), 5);
}

}  // namespace
}  // namespace sc_test
