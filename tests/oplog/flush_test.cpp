// The outbox flush on a real migrated file with a real identity.
#include "oplog/oplog_fixture.hpp"

namespace sc_test {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

// The steps build on one row and one log, so each expectation depends on the flushes before it.
// The row is changed by plain SQL, and flush() turns the queued outbox entries into signed
// operations and returns how many it kept.
TEST(Flush, InsertUpdateNothingAndDelete) {
  OplogDb t("flush-basic");
  t.unlock();
  EXPECT_EQ(t.flush(), 0u) << "an empty outbox";

  std::string id = t.insert_connection(t.personal, "web");
  ASSERT_EQ(t.flush(), 1u);
  auto ops = t.ops();
  ASSERT_EQ(ops.size(), 1u);
  const Op& insert = ops[0];
  EXPECT_EQ(insert.action, "INSERT");
  EXPECT_EQ(insert.team_id, t.personal);
  EXPECT_EQ(insert.target_table, "connections");
  EXPECT_EQ(insert.record_id, id);
  EXPECT_EQ(insert.author_user_id, t.me.user_id);
  EXPECT_EQ(insert.author_device_id, t.me.device_id);
  EXPECT_EQ(parse_hlc(insert.hlc).node, t.me.device_id);
  EXPECT_TRUE(verify_op(insert, t.me.signing_key.span()));
  // The payload is compared as text, so key order and spacing matter: keys are alphabetical with
  // no whitespace. The record id and updated_at are left out, and unset columns appear as null
  // instead of being omitted.
  EXPECT_EQ(insert.payload_json,
            R"({"created_at":100,"credential_id":null,"host":"example.org","is_deleted":0,"jump_host_id":null,)"
            R"("name":"web","notes":"","port":2222,"port_forwards":"[]","username":null})");
  EXPECT_EQ(t.count("oplog_outbox"), 0);
  EXPECT_EQ(*t.scalar<std::int64_t>("SELECT valid FROM operations_log"), 1);
  // A missing value is expected here: an operation made on this device has no source node.
  EXPECT_FALSE(t.scalar<std::string>("SELECT source_node FROM operations_log"));
  Json clocks = parse(*t.scalar<std::string>("SELECT field_clocks FROM connections WHERE id = ?", id));
  // The flush also stamps the row itself, with one clock per payload field: the ten keys above
  // give ten clocks, all holding the insert's timestamp.
  EXPECT_EQ(clocks.size(), 10u);
  EXPECT_EQ(clocks["port"], insert.hlc);

  t.exec("UPDATE connections SET notes = 'rack 4', updated_at = 200 WHERE id = ?", id);
  ASSERT_EQ(t.flush(), 1u);
  Op update = t.ops().back();
  EXPECT_EQ(update.action, "UPDATE");
  // Only the changed field travels. The statement also set updated_at to 200, yet that column
  // never becomes part of the payload.
  EXPECT_EQ(update.payload_json, R"({"notes":"rack 4"})");
  // Timestamps are compared as strings here, so their text form has to sort in time order.
  EXPECT_GT(update.hlc, insert.hlc);
  clocks = parse(*t.scalar<std::string>("SELECT field_clocks FROM connections WHERE id = ?", id));
  EXPECT_EQ(clocks["notes"], update.hlc);
  // Clocks are merged per field: notes moves to the update's timestamp while name keeps the
  // insert's.
  EXPECT_EQ(clocks["name"], insert.hlc);

  t.exec("UPDATE connections SET name = name, host = host WHERE id = ?", id);
  // Assigning a column to itself still queues an entry. The flush is what finds old and new rows
  // equal, and it consumes the entry without writing an operation.
  EXPECT_EQ(t.count("oplog_outbox"), 1);
  EXPECT_EQ(t.flush(), 0u) << "nothing changed";
  EXPECT_EQ(t.count("oplog_outbox"), 0);

  t.exec("UPDATE connections SET is_deleted = 1, updated_at = 300 WHERE id = ?", id);
  t.exec("UPDATE connections SET is_deleted = 0, updated_at = 400 WHERE id = ?", id);
  // Two changes to one row waiting in the outbox are not merged. Going 0 to 1 and back to 0 gives
  // two operations, which with the earlier insert and update makes four.
  ASSERT_EQ(t.flush(), 2u);
  ops = t.ops();
  ASSERT_EQ(ops.size(), 4u);
  // There is no SQL DELETE involved: an update that turns is_deleted from 0 to 1 is logged under
  // the DELETE action.
  EXPECT_EQ(ops[2].action, "DELETE");
  EXPECT_EQ(ops[2].payload_json, R"({"is_deleted":1})");
  EXPECT_EQ(ops[3].action, "UPDATE") << "a restore is an update";
  EXPECT_LT(ops[2].hlc, ops[3].hlc);
}

TEST(Flush, EntriesGetIncreasingTimestampsInOrder) {
  OplogDb t("flush-order");
  t.unlock();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(t.insert_connection(t.personal, "c" + std::to_string(i)));
  ASSERT_EQ(t.flush(), 3u);
  auto ops = t.ops();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ops[i].record_id, ids[i]);
  // All three entries go through a single flush, so their timestamps must be strictly increasing
  // even if the clock does not move between them.
  EXPECT_LT(parse_hlc(ops[0].hlc), parse_hlc(ops[1].hlc));
  EXPECT_LT(parse_hlc(ops[1].hlc), parse_hlc(ops[2].hlc));
}

TEST(Flush, LockedVaultLeavesTheOutboxUntilUnlock) {
  OplogDb t("flush-locked");
  // The insert comes before unlock() on purpose: local edits are accepted and queued while locked,
  // and only turning them into signed operations has to wait.
  t.insert_connection(t.personal, "offline");
  EXPECT_EQ(t.flush(), 0u);
  EXPECT_EQ(t.count("oplog_outbox"), 1);
  EXPECT_EQ(t.count("operations_log"), 0);
  t.unlock();
  EXPECT_EQ(t.flush(), 1u);
  EXPECT_EQ(t.count("oplog_outbox"), 0);
  EXPECT_TRUE(verify_op(t.ops()[0], t.me.signing_key.span()));
}

TEST(Flush, AFailureLeavesTheOutboxIntact) {
  OplogDb t("flush-fail");
  t.unlock();
  std::string id = t.insert_connection(t.personal, "one");
  t.insert_connection(t.personal, "two");
  // Counts the queued entries, so that each failed flush can be shown to have consumed none.
  auto outbox = [&] { return t.query("SELECT seq, new_row FROM oplog_outbox ORDER BY seq").size(); };

  // The second insert into the log fails.
  t.exec(
      "CREATE TRIGGER inject_failure BEFORE INSERT ON operations_log"
      " WHEN (SELECT COUNT(*) FROM operations_log) >= 1 BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // The trigger lets the first operation in, as the log is still empty, and aborts the second when
  // the count is 1. The flush therefore fails halfway, after real writes.
  try {
    t.flush();
    ADD_FAILURE() << "the flush succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Db);
    EXPECT_NE(e.display().find("injected"), std::string::npos) << e.display();
  }
  EXPECT_EQ(outbox(), 2u);
  // The first operation had already been inserted when the second failed, so an empty log proves
  // the whole flush is rolled back, not just the failing entry.
  EXPECT_EQ(t.count("operations_log"), 0);
  // The field clocks belong to the same transaction: the first row is back to its empty object.
  EXPECT_EQ(*t.scalar<std::string>("SELECT field_clocks FROM connections WHERE id = ?", id), "{}");
  // The trigger must go before the last flush below, which writes two operations and would abort
  // on the second.
  t.exec("DROP TRIGGER inject_failure");

  // A row that is not JSON blocks the flush with the Json error.
  t.exec(
      "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)"
      " VALUES ('connections', 'X', ?, NULL, 'not json')",
      t.personal);
  try {
    t.flush();
    ADD_FAILURE() << "the flush succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Json);
  }
  // One unreadable entry holds back the two good ones as well: 2 + 1 entries remain.
  EXPECT_EQ(outbox(), 3u);
  t.exec("DELETE FROM oplog_outbox WHERE record_id = 'X'");
  // Once the bad entry is removed, the two original entries flush normally, so earlier failures
  // left them fit to retry.
  EXPECT_EQ(t.flush(), 2u);
}

TEST(Flush, UnknownTablesYieldNothing) {
  OplogDb t("flush-unknown");
  t.unlock();
  t.exec(
      "INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)"
      " VALUES ('smart_views', 'X', ?, NULL, '{\"name\":\"n\"}')",
      t.personal);
  EXPECT_EQ(t.flush(), 0u);
  // Unlike the malformed row in the previous test, an entry for a table the log does not handle is
  // consumed, so it cannot block later flushes.
  EXPECT_EQ(t.count("oplog_outbox"), 0);
}

// A shared workspace founded by Alice, in which this device's user is a reader.
struct SharedTeam {
  // Held by reference, so the OplogDb must outlive this object.
  OplogDb& t;
  Remote alice;
  std::string connection = new_ulid_string();

  // Alice starts with an empty team because the team id is derived from her signing key, which
  // exists only once her identity has been generated. The constructor then has her author four
  // operations: her own ADMIN membership, the team, this user's membership with my_role, and one
  // connection.
  explicit SharedTeam(OplogDb& db, const std::string& my_role)
      : t(db), alice{generate_identity(new_ulid_string(), new_ulid_string()), ""} {
    alice.team = new_team_id(alice.id.signing_key.span());
    std::vector<Op> ops;
    ops.push_back(alice.op("team_members", alice.id.user_id, "INSERT", Remote::member_row(alice.id, "Alice", "ADMIN")));
    ops.push_back(alice.op("teams", alice.team, "INSERT",
                           {{"created_at", 1},
                            {"created_by", alice.id.user_id},
                            {"description", ""},
                            {"is_deleted", 0},
                            {"is_personal", 0},
                            {"key_version", 0},
                            {"name", "Ops"}}));
    ops.push_back(alice.op("team_members", t.me.user_id, "INSERT", Remote::member_row(t.me, "Me", my_role)));
    ops.push_back(alice.op("connections", connection, "INSERT",
                           {{"created_at", 5}, {"host", "db.internal"}, {"name", "db"}, {"notes", "alice's"}}));
    // The operations are stored as received ones, not queued as local edits, so the outbox stays
    // empty and later flush counts cover only what a test itself changes.
    t.on_connection([&](db::Connection& c) { store_remote(c, ops); });
  }
};

TEST(Flush, AReadersLocalEditIsUndone) {
  OplogDb t("flush-reader");
  t.unlock();
  SharedTeam team(t, "READER");
  ASSERT_EQ(*t.scalar<std::string>("SELECT notes FROM connections WHERE id = ?", team.connection), "alice's");
  const auto log_before = t.count("operations_log");
  // Every operation of the setup must count before the edit; otherwise the comparisons below would
  // prove little.
  ASSERT_EQ(*t.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE valid = 1"), log_before);

  t.exec("UPDATE connections SET notes = 'mine', updated_at = 9 WHERE id = ?", team.connection);
  std::string made = t.insert_connection(team.alice.team, "sneaky");
  EXPECT_EQ(t.flush(), 0u);
  // The refused edits leave no trace in the log, not even as operations marked invalid, and their
  // outbox entries are gone too, so they are not retried.
  EXPECT_EQ(t.count("operations_log"), log_before);
  EXPECT_EQ(t.count("oplog_outbox"), 0);
  // The row returns to the value given by the operations still in the log, here Alice's insert.
  EXPECT_EQ(*t.scalar<std::string>("SELECT notes FROM connections WHERE id = ?", team.connection), "alice's");
  EXPECT_EQ(t.count("connections WHERE id = '" + made + "'"), 0) << "a record no operation builds is absent";
  // Personal changes in the same flush still count.
  t.insert_connection(t.personal, "mine");
  EXPECT_EQ(t.flush(), 1u);
}

// Each operation of a shared workspace names the device's newest one still in the log: never a
// change of this flush that did not count (it is deleted), nor one that arrived claiming this
// device. Personal workspaces name none.
TEST(Flush, SharedOperationsNameTheDevicesPreviousOneKept) {
  OplogDb t("flush-chain");
  t.unlock();
  SharedTeam team(t, "READER");
  // A reader may still rename their own member row, which gives this test local operations that
  // count without a stronger role.
  t.exec("UPDATE team_members SET display_name = 'Me 1' WHERE user_id = ?", t.me.user_id);
  ASSERT_EQ(t.flush(), 1u);
  const Op first = t.ops().back();
  // The setup's operations were authored by Alice's device, so this device has no earlier one to
  // name.
  EXPECT_EQ(first.prev, "");
  // Someone else's copy claiming this device, stamped ahead.
  Op claim = team.alice.op("connections", "Z", "UPDATE", {{"notes", "z"}});
  claim.author_user_id = t.me.user_id;
  claim.author_device_id = t.me.device_id;
  // Stamping the claim 60,000 ms ahead makes it the newest under this device's id, so a lookup by
  // author and time alone would wrongly pick it.
  claim.hlc = format_hlc({static_cast<std::uint64_t>(now_ms()) + 60'000, 0, t.me.device_id});
  t.on_connection([&](db::Connection& c) { store_remote(c, {claim}); });

  // A Reader's edit does not count and is deleted; the rename after it names the first rename.
  t.exec("UPDATE connections SET notes = 'mine', updated_at = 9 WHERE id = ?", team.connection);
  t.exec("UPDATE team_members SET display_name = 'Me 2' WHERE user_id = ?", t.me.user_id);
  t.insert_connection(t.personal, "mine");
  // Three entries are queued but two are kept: the rename and the personal insert.
  ASSERT_EQ(t.flush(), 2u);
  // The filter is needed because the personal insert was queued after the rename in the same
  // flush.
  const Op second = t.ops("team_id = '" + team.alice.team + "' AND target_table = 'team_members'").back();
  EXPECT_EQ(second.prev, first.op_id);
  EXPECT_TRUE(verify_op(second, t.me.signing_key.span()));
  EXPECT_EQ(*t.scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", second.op_id), 1);
  EXPECT_EQ(t.ops("team_id = '" + t.personal + "'").back().prev, "");

  t.exec("UPDATE team_members SET display_name = 'Me 3' WHERE user_id = ?", t.me.user_id);
  ASSERT_EQ(t.flush(), 1u);
  EXPECT_EQ(t.ops().back().prev, second.op_id);
}

TEST(Flush, AnEditorsLocalEditCounts) {
  OplogDb t("flush-editor");
  t.unlock();
  SharedTeam team(t, "EDITOR");
  t.exec("UPDATE connections SET notes = 'mine', updated_at = 9 WHERE id = ?", team.connection);
  // The same edit as in the reader test, with only the role changed, so the role alone decides
  // whether it counts.
  EXPECT_EQ(t.flush(), 1u);
  Op op = t.ops().back();
  EXPECT_EQ(op.team_id, team.alice.team);
  EXPECT_EQ(*t.scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", op.op_id), 1);
  EXPECT_EQ(*t.scalar<std::string>("SELECT notes FROM connections WHERE id = ?", team.connection), "mine");
}

TEST(Flush, MemberChangesRefreshUsers) {
  OplogDb t("flush-users");
  t.unlock();
  SharedTeam team(t, "ADMIN");
  // Fills the users table from the member rows first, giving the later rename a known starting
  // value.
  t.on_connection([&](db::Connection& c) { refresh_users(c, team.alice.team); });
  ASSERT_EQ(*t.scalar<std::string>("SELECT display_name FROM users WHERE user_id = ?", team.alice.id.user_id), "Alice");
  // Member rows renamed here, as an admin would: the flush that signs them brings the directory
  // in step, except for this device's own user.
  t.exec("UPDATE users SET display_name = 'Myself' WHERE user_id = ?", t.me.user_id);
  t.exec("UPDATE team_members SET display_name = 'Alicia' WHERE user_id = ?", team.alice.id.user_id);
  t.exec("UPDATE team_members SET display_name = 'Me again' WHERE user_id = ?", t.me.user_id);
  ASSERT_EQ(t.flush(), 2u);
  // Nothing calls refresh_users after the renames, so the new name can only have come from the
  // flush.
  EXPECT_EQ(*t.scalar<std::string>("SELECT display_name FROM users WHERE user_id = ?", team.alice.id.user_id),
            "Alicia");
  // The member row now says "Me again", but the locally chosen name stays.
  EXPECT_EQ(*t.scalar<std::string>("SELECT display_name FROM users WHERE user_id = ?", t.me.user_id), "Myself");
}

}  // namespace
}  // namespace sc_test
