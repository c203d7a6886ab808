// The registry against the schema's triggers: a row of each synced table written through real SQL
// must give outbox images with exactly the registry's columns, types and hex encoding, and the
// registry's statements must write the same row back from the log.
#include "oplog/oplog_fixture.hpp"

namespace sc_test {
namespace {

// record_id is the text the trigger is expected to produce, while where finds the same row by its
// key columns. Keys of two parts are joined by a colon, as in CO1:TG1.
struct Sample {
  std::string table;
  std::string record_id;
  std::string insert;
  std::string where;  // addresses the row
};

// The order matters: CO1 names the credential CR1, and CO1:TG1 names both a connection and a tag.
// The test inserts from front to back and deletes from back to front.
std::vector<Sample> samples(const std::string& team, const std::string& user) {
  // Columns left out of an INSERT bring defaults and NULLs into the images as well. The runs of 64
  // hex digits are keys of 32 bytes and the run of 160 is 80 bytes. Some are typed in lower case
  // although the images must be upper-case, so the digits have to come from the trigger's own
  // encoding.
  return {
      {"teams", "T2",
       "INSERT INTO teams (team_id, name, created_by, created_at, updated_at) VALUES ('T2', 'Two', 'U', 1, 1)",
       "team_id = 'T2'"},
      {"credentials", "CR1",
       "INSERT INTO credentials (id, team_id, name, cred_type, username, encrypted_secret, created_at, updated_at)"
       " VALUES ('CR1', '" +
           team + "', 'key', 'PASSWORD', 'root', x'00ff10', 2, 2)",
       "id = 'CR1'"},
      {"connections", "CO1",
       "INSERT INTO connections (id, team_id, name, host, credential_id, created_at, updated_at)"
       " VALUES ('CO1', '" +
           team + "', 'web', 'h', 'CR1', 3, 3)",
       "id = 'CO1'"},
      {"tags", "TG1",
       "INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES ('TG1', '" + team +
           "', 'env', 'prod', 4, 4)",
       "id = 'TG1'"},
      {"connection_tags", "CO1:TG1",
       "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES ('CO1', 'TG1', '" + team +
           "', 5)",
       "connection_id = 'CO1' AND tag_id = 'TG1'"},
      {"known_hosts", "KH1",
       "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at)"
       " VALUES ('KH1', '" +
           team + "', 'h', 22, 'ssh-ed25519', 'AAAA', 'SHA256:x', 6, 6)",
       "id = 'KH1'"},
      {"team_members", user,
       "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at,"
       " updated_at) VALUES ('" +
           team + "', '" + user + "', 'Me', 'ADMIN', x'" + std::string(64, 'a') + "', x'" + std::string(64, 'B') +
           "', 7, 7)",
       "team_id = '" + team + "' AND user_id = '" + user + "'"},
      {"team_keys", "7:" + user,
       "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at)"
       " VALUES ('" +
           team + "', 7, '" + user + "', x'" + std::string(160, 'c') + "', '" + user + "', 8)",
       "team_id = '" + team + "' AND key_version = 7"},
  };
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. The caller goes on
// after such a failure.
void expect_image(const SyncedTable& table, const Json& image) {
  ASSERT_TRUE(image.is_object());
  std::vector<std::string> keys, expected;
  for (auto& [k, v] : image.items()) keys.push_back(k);
  for (auto& c : table.columns) expected.emplace_back(c.name);
  // Both sides are lists, so the trigger must write the keys in the registry's order and not
  // merely the same set of keys.
  EXPECT_EQ(keys, expected) << table.name;
  for (auto& c : table.columns) {
    const Json& v = image.at(std::string(c.name));
    // A NULL has no type to check, so the only question is whether the column may lack a value.
    if (v.is_null()) {
      EXPECT_NE(c.kind, ColumnKind::Required) << table.name << "." << c.name;
      continue;
    }
    switch (c.type) {
      case ColumnType::Integer: EXPECT_TRUE(v.is_number_integer()) << table.name << "." << c.name; break;
      case ColumnType::Text: EXPECT_TRUE(v.is_string()) << table.name << "." << c.name; break;
      case ColumnType::Blob: {
        ASSERT_TRUE(v.is_string()) << table.name << "." << c.name;
        const auto& s = v.get_ref<const std::string&>();
        EXPECT_TRUE(from_hex(s).has_value()) << s;
        // The bytes x'00ff10' of the sample credential must appear as 00FF10. Operations are
        // signed over their text, so the case of the digits matters.
        EXPECT_EQ(s.find_first_of("abcdef"), std::string::npos) << "upper-case hex: " << s;
        break;
      }
    }
  }
}

std::vector<db::Value> synced_values(OplogDb& t, const SyncedTable& table, const std::string& where) {
  std::string cols;
  for (auto& c : table.columns) cols += (cols.empty() ? "" : ", ") + std::string(c.name);
  auto rows = t.query("SELECT " + cols + ", team_id FROM " + std::string(table.name) + " WHERE " + where);
  EXPECT_EQ(rows.size(), 1u) << table.name;
  std::vector<db::Value> out;
  // EXPECT_EQ above does not stop the function, so without this line rows[0] would be read from an
  // empty result.
  if (rows.empty()) return out;
  for (std::size_t i = 0; i < rows[0].size(); ++i) out.push_back(rows[0].at(i));
  return out;
}

TEST(RegistryDrift, TriggersAndStatementsMatchTheRegistry) {
  OplogDb t("registry-drift");
  // The flush further down signs with the vault's identity, so the vault has to be open by then.
  t.unlock();
  const auto all = samples(t.personal, t.me.user_id);
  // A table added to the registry without a sample fails here, before it could go untested.
  ASSERT_EQ(all.size(), tables().size());

  for (const auto& s : all) {
    const SyncedTable* table = find_table(s.table);
    ASSERT_NE(table, nullptr);
    // Clears what the previous sample left, so that the single row expected below comes from this
    // insert.
    t.exec("DELETE FROM oplog_outbox");
    t.exec(s.insert);
    auto rows = t.query("SELECT target_table, record_id, old_row, new_row FROM oplog_outbox");
    ASSERT_EQ(rows.size(), 1u) << s.table;
    EXPECT_EQ(rows[0].get<std::string>(0), s.table);
    EXPECT_EQ(rows[0].get<std::string>(1), s.record_id);
    EXPECT_TRUE(rows[0].is_null(2));
    expect_image(*table, Json::parse(rows[0].get<std::string>(3)));

    // Every synced column is in the update trigger's column list, and only those are.
    for (const auto& c : table->columns) {
      t.exec("DELETE FROM oplog_outbox");
      // Sets the column to its own value. SQLite fires an UPDATE OF trigger for the columns a
      // statement names, whether or not they change, so one outbox row must appear, with equal old
      // and new images.
      t.exec("UPDATE " + std::string(table->name) + " SET " + std::string(c.name) + " = " + std::string(c.name) +
             " WHERE " + s.where);
      auto update = t.query("SELECT old_row, new_row FROM oplog_outbox");
      ASSERT_EQ(update.size(), 1u) << s.table << "." << c.name;
      expect_image(*table, Json::parse(update[0].get<std::string>(0)));
      EXPECT_EQ(update[0].get<std::string>(0), update[0].get<std::string>(1));
    }
    t.exec("DELETE FROM oplog_outbox");
    // These two columns are bookkeeping that a rebuild writes. If they fired the trigger, applying
    // an operation would queue a new one.
    t.exec("UPDATE " + std::string(table->name) + " SET updated_at = 99, field_clocks = '{}' WHERE " + s.where);
    EXPECT_EQ(t.count("oplog_outbox"), 0) << s.table;
  }

  // Back into the outbox in insert form, signed, then written back from the log by the registry.
  t.exec("DELETE FROM oplog_outbox");
  // Goes backwards so that a row is deleted before the rows it refers to: connection_tags before
  // tags and connections, and connections before credentials.
  for (auto it = all.rbegin(); it != all.rend(); ++it) t.exec("DELETE FROM " + it->table + " WHERE " + it->where);
  for (const auto& s : all) t.exec(s.insert);
  // One operation for each record is expected, with none left over from the deletes above.
  ASSERT_EQ(t.flush(), all.size());
  for (const auto& s : all) {
    const SyncedTable& table = *find_table(s.table);
    Json clocks = Json::parse(*t.scalar<std::string>("SELECT field_clocks FROM " + s.table + " WHERE " + s.where));
    // An insert image names each synced column, so the flush must have given each of them a clock.
    EXPECT_EQ(clocks.size(), table.columns.size()) << s.table << " clock patch";
    auto before = synced_values(t, table, s.where);
    // The sample team is its own workspace, T2, while the other rows belong to the Personal one.
    // With the wrong team, the rebuild would not find the record's operations.
    std::string team = s.table == "teams" ? "T2" : t.personal;
    // The row is still in place, so this writes over it from the log. A column the registry
    // encodes, decodes or binds differently from the triggers shows up as a difference from
    // before.
    t.on_connection([&](db::Connection& c) { materialise_record(c, table, s.record_id, team); });
    EXPECT_EQ(synced_values(t, table, s.where), before) << s.table << " upsert";
  }
}

}  // namespace
}  // namespace sc_test
