/*
 * These tests send connection commands through the dispatcher and compare both the JSON answers
 * and the stored rows. States that the commands would not produce by themselves, such as rows from
 * a peer or unreadable forwards, are written straight into the tables with exec. Two tests use a
 * seams::Hook to run code at a fixed point inside a command, which makes a race repeatable.
 * Deletes only mark rows, so a deleted connection or link is still there to be queried and
 * restored.
 */
#include <future>
#include <thread>

#include "core/seams.hpp"

#include "records/connections.hpp"
#include "records/records_fixture.hpp"

using namespace spindlecrest;

namespace {

// The helpers that create things go through the commands, so each call also adds to the operations
// or the outbox. A test that counts those has to take its baseline after its setup.
struct Connections : sc_test::RecordsFixture {
  Json create(Json input) { return ok("create_connection", {{"input", std::move(input)}}); }
  std::string create_id(Json input) { return create(std::move(input))["id"]; }
  std::string tag(const std::string& team, const std::string& value) {
    return ok("create_tag", {{"input", {{"teamId", team}, {"value", value}}}})["id"];
  }
  // Looks the connection up in the full list, so null means "not listed", which is also the answer
  // for a deleted connection.
  Json get(const std::string& id) {
    for (auto& c : ok("list_connections")) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  }
  // Removed links keep their row with is_deleted = 1, so counting without that condition would
  // include them.
  std::int64_t live_links(const std::string& id) {
    return scalar("SELECT COUNT(*) FROM connection_tags WHERE connection_id = ? AND is_deleted = 0", id);
  }
};

}  // namespace

// A connection written with its tag while the list is being read is in the list with that tag or
// not in it at all: the rows and their tags come from one moment.
TEST_F(Connections, TheListReadsRowsAndTagsFromOneMoment) {
  const auto prod = tag(personal, "prod");
  create_id({{"name", "before"}, {"host", "before.example"}, {"tagIds", {prod}}});
  bool written = false;
  // The hook stays installed until the test ends, so the get() at the bottom can reach it again;
  // the exchange lets only the first call write, and later ones return at once.
  seams::Hook hook(seams::connection_list_tags_read, [&] {
    if (std::exchange(written, true)) return;
    // A separate connection to the same file commits these rows independently of the list that is
    // under way.
    db::Connection other({file.file});
    other.execute(
        "INSERT INTO connections (id, team_id, name, host, created_at, updated_at) "
        "VALUES ('01HZZZZZZZZZZZZZZZZZZZZZZZ', ?, 'during', 'during.example', 1, 1)",
        personal);
    other.execute(
        "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) "
        "VALUES ('01HZZZZZZZZZZZZZZZZZZZZZZZ', ?, ?, 1)",
        prod, personal);
  });
  // The new connection is committed while this list is being built, so a list that took rows and
  // tags from different moments could show it without its tag. Here it must be missing altogether,
  // and the later get() must find it complete.
  const auto list = ok("list_connections");
  ASSERT_TRUE(written);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "before");
  EXPECT_EQ(get("01HZZZZZZZZZZZZZZZZZZZZZZZ")["tagIds"], Json::array({prod}));
}

TEST_F(Connections, CreateInPersonalWithTheRecordsKeysAndSigns) {
  auto t = tag(personal, "prod");
  auto ops = operations();
  // No teamId is given, so the connection goes to the personal workspace. The same tag is passed
  // twice and must give one link, which is why the operations grow by 2 and not 3.
  auto c = create({{"name", " web "},
                   {"host", " db1 "},
                   {"tagIds", {t, t}},
                   {"portForwards", {{{"kind", "dynamic"}, {"bindPort", 1080}, {"destHost", "x"}}}}});
  // The comparison covers the order of the keys as well as their names, so moving a field in the
  // record breaks it.
  std::vector<std::string> keys;
  for (auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "teamId", "name", "host", "port", "username", "credentialId", "jumpHostId",
                                      "notes", "portForwards", "tagIds", "isFavorite", "lastConnectedAt",
                                      "connectCount", "osId", "osName", "osOverride", "createdAt", "updatedAt"}));
  EXPECT_EQ(c["teamId"], personal);
  EXPECT_EQ(c["name"], "web");
  EXPECT_EQ(c["port"], 22);
  EXPECT_EQ(c["tagIds"], Json::array({t}));
  // A dynamic forward has no fixed destination: the given destHost "x" is dropped, and the missing
  // fields are stored as empty strings and 0.
  EXPECT_EQ(c["portForwards"].dump(),
            R"([{"kind":"dynamic","bindHost":"","bindPort":1080,"destHost":"","destPort":0}])");
  EXPECT_EQ(c["isFavorite"], false);
  // With the vault open, nothing is left waiting in the outbox; the changes are already counted as
  // operations.
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_EQ(operations(), ops + 2);  // the connection and its one link

  EXPECT_EQ(refused("create_connection", {{"input", {{"name", "x"}, {"host", "h"}, {"teamId", "nope"}}}}),
            "workspace not found");
  auto shape = refused("create_connection", {{"input", {{"name", "x"}}}});
  EXPECT_NE(shape.find("host"), std::string::npos) << shape;
}

TEST_F(Connections, GuardsRefuseAfterTheInputChecks) {
  auto reader = add_team("Readers", "READER");
  // A team without a role is one the user has left, which gets a message of its own.
  auto left = add_team("Gone", std::nullopt);
  // The host is blank and the team is read-only, and the host is what gets reported: the input is
  // checked before the role. The next call has a valid host and so reaches the role check.
  EXPECT_EQ(refused("create_connection", {{"input", {{"name", ""}, {"host", "  "}, {"teamId", reader}}}}),
            "Host is required");
  EXPECT_EQ(refused("create_connection", {{"input", {{"name", ""}, {"host", "h"}, {"teamId", reader}}}}),
            "You're a Reader in this team, so you can't change it");
  EXPECT_EQ(refused("create_connection", {{"input", {{"name", ""}, {"host", "h"}, {"teamId", left}}}}),
            "You're no longer a member of this team");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM connections"), 0);

  // A connection of the reader's team, arriving from a peer: it can be starred but not deleted.
  exec("INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES ('R1', ?, 'r', 'h', 1, 1)",
       reader);
  // The unknown id comes first and is passed over, so the refusal has to come from R1. With
  // unknown ids alone, the last call of this test succeeds and does nothing.
  EXPECT_EQ(refused("delete_connections", {{"ids", {"unknown", "R1"}}}),
            "You're a Reader in this team, so you can't change it");
  // A Reader may set a favourite because it is kept in local state and changes nothing the team
  // shares.
  EXPECT_TRUE(ok("set_favorites", {{"ids", {"R1"}}, {"favorite", true}}).is_null());
  EXPECT_EQ(get("R1")["isFavorite"], true);
  EXPECT_TRUE(ok("delete_connections", {{"ids", {"unknown"}}}).is_null());
}

TEST_F(Connections, ReferencesMustLiveInTheWorkspace) {
  auto other = add_team("Other", "EDITOR");
  auto a = create_id({{"name", "a"}, {"host", "a"}});
  // This connection exists, but in another team. As a jump host it gets the same message as an id
  // that doesn't exist.
  auto elsewhere = create_id({{"name", "b"}, {"host", "b"}, {"teamId", other}});
  struct Case {
    Json input;
    const char* message;
  };
  const Case cases[] = {
      {{{"name", "x"}, {"host", "h"}, {"jumpHostId", elsewhere}}, "Jump host not found in this workspace"},
      {{{"name", "x"}, {"host", "h"}, {"jumpHostId", "missing"}}, "Jump host not found in this workspace"},
      {{{"name", "x"}, {"host", "h"}, {"credentialId", "missing"}}, "Credential not found in this workspace"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("create_connection", {{"input", c.input}}), c.message);
  // Connection a is in the right workspace, so the lookup alone would accept it; pointing at
  // itself needs a check of its own.
  EXPECT_EQ(refused("update_connection", {{"id", a}, {"input", {{"name", "x"}, {"host", "h"}, {"jumpHostId", a}}}}),
            "A connection cannot be its own jump host");
}

TEST_F(Connections, UpdateKeepsOrReplacesAsGiven) {
  auto other = add_team("Other", "EDITOR");
  auto t1 = tag(personal, "one");
  auto cred = std::string("C1");
  // The credential row is written directly, in the same team, because create_connection refuses a
  // credentialId it can't find in the workspace.
  exec(
      "INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at) VALUES (?, ?, 'agent', 'AGENT', 1, 1)",
      cred, personal);
  auto fwd = Json::array({{{"kind", "local"}, {"bindPort", 8080}, {"destHost", "db"}, {"destPort", 5432}}});
  auto id = create_id({{"name", "n"},
                       {"host", "h"},
                       {"credentialId", cred},
                       {"tagIds", {t1}},
                       {"portForwards", fwd},
                       {"username", "root"}});

  // Leaving a field out means different things. Tags and forwards stay as they were, while the
  // username and credential are cleared. The teamId is ignored, so an update can't move a
  // connection, and the empty name becomes the new host, "h2".
  auto kept = ok("update_connection", {{"id", id}, {"input", {{"name", ""}, {"host", "h2"}, {"teamId", other}}}});
  EXPECT_EQ(kept["teamId"], personal);
  EXPECT_EQ(kept["name"], "h2");
  EXPECT_EQ(kept["username"], nullptr);
  EXPECT_EQ(kept["credentialId"], nullptr);
  EXPECT_EQ(kept["tagIds"], Json::array({t1}));
  EXPECT_EQ(kept["portForwards"].size(), 1u);

  // Empty arrays, unlike absent ones, remove what was there. The column then holds the text "[]"
  // rather than NULL.
  auto cleared =
      ok("update_connection",
         {{"id", id},
          {"input", {{"name", "n"}, {"host", "h"}, {"tagIds", Json::array()}, {"portForwards", Json::array()}}}});
  EXPECT_EQ(cleared["tagIds"], Json::array());
  EXPECT_EQ(cleared["portForwards"], Json::array());
  EXPECT_EQ(scalar<std::string>("SELECT port_forwards FROM connections WHERE id = ?", id), "[]");

  ok("delete_connections", {{"ids", {id}}});
  EXPECT_EQ(refused("update_connection", {{"id", id}, {"input", {{"name", "n"}, {"host", "h"}}}}),
            "connection not found");
}

// A delete that commits between the update's read and its UPDATE: nothing of the update remains.
TEST_F(Connections, UpdateRacingADeleteWritesNothing) {
  auto t1 = tag(personal, "one");
  auto t2 = tag(personal, "two");
  auto id = create_id({{"name", "n"}, {"host", "h"}, {"tagIds", {t1}}});

  // The update stops after its read until the delete has committed.
  std::promise<void> read_done;
  std::promise<void> deleted;
  // The hook captures this by value, which needs a copyable future; a plain std::future can only
  // be moved.
  auto resume = deleted.get_future().share();
  // A promise can be set only once, so this relies on the update reaching the hook a single time.
  // The bounded wait keeps a failing test from blocking the command for good.
  seams::Hook hook(seams::update_connection_after_read, [&, resume] {
    read_done.set_value();
    resume.wait_for(std::chrono::seconds(10));
  });
  auto r = std::make_shared<sc_test::PromiseResponder>();
  auto answer = r->promise.get_future();
  // Dispatched directly because ok() returns the answer, and this thread still has to commit the
  // delete before there is one.
  dispatcher.dispatch(Invocation{
      "update_connection", {{"id", id}, {"input", {{"name", "n"}, {"host", "h"}, {"tagIds", {t1, t2}}}}}, r});
  ASSERT_EQ(read_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    // The delete is written by hand with the fixed time 5. If the update touched the row
    // afterwards, updated_at would no longer be 5 and the last check would fail.
    auto del = block_on(state.db->begin(db::TxMode::Immediate));
    block_on(del.execute("UPDATE connections SET is_deleted = 1, updated_at = 5 WHERE id = ?", id));
    block_on(del.execute("UPDATE connection_tags SET is_deleted = 1, updated_at = 5 WHERE connection_id = ?", id));
    block_on(del.commit());
  }
  // Only now may the update go on. Releasing it before the commit would let it write first, and
  // the race would not be tested.
  deleted.set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = answer.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "connection not found");
  // The update asked for t1 and t2, so a link written before it noticed the delete would show up
  // here as live.
  EXPECT_EQ(live_links(id), 0);
  EXPECT_EQ(scalar("SELECT updated_at FROM connections WHERE id = ?", id), 5);
}

TEST_F(Connections, DeleteAndRestoreBringBackTheLinksOfThatMoment) {
  auto keep = tag(personal, "keep");
  auto dropped = tag(personal, "dropped");
  auto early = tag(personal, "early");
  // The three tags part ways: "early" is unlinked by an update before the delete, "dropped" is
  // itself deleted while the connection is gone, and "keep" is left alone. Only "keep" may come
  // back.
  auto id = create_id({{"name", "n"}, {"host", "h"}, {"tagIds", {keep, dropped, early}}});
  ok("update_connection", {{"id", id}, {"input", {{"name", "n"}, {"host", "h"}, {"tagIds", {keep, dropped}}}}});
  auto gone = create_id({{"name", "g"}, {"host", "g"}});
  ok("delete_connections", {{"ids", {gone}}});
  // Gives the coming delete a later time than the removal of the "early" link, so the two can be
  // told apart by updated_at.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  // The ids mix a live connection, one already deleted and an unknown one; the last two must not
  // make the call fail.
  ok("delete_connections", {{"ids", {id, gone, "unknown"}}});
  // The links removed together with the connection share one updated_at; "early" is left out
  // because it went before.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT updated_at) FROM connection_tags WHERE connection_id = ? AND tag_id != ?", id,
                   early),
            1);
  EXPECT_EQ(get(id), nullptr);
  ok("delete_tag", {{"id", dropped}});
  ok("restore_connections", {{"ids", {id}}});
  EXPECT_EQ(get(id)["tagIds"], Json::array({keep}));
  EXPECT_EQ(scalar("SELECT is_deleted FROM connection_tags WHERE connection_id = ? AND tag_id = ?", id, early), 1);
  EXPECT_EQ(scalar("SELECT is_deleted FROM connection_tags WHERE connection_id = ? AND tag_id = ?", id, dropped), 1);

  // Restoring a connection that is already live must change nothing, not even its time.
  auto before = scalar("SELECT updated_at FROM connections WHERE id = ?", id);
  ok("restore_connections", {{"ids", {id}}});
  EXPECT_EQ(scalar("SELECT updated_at FROM connections WHERE id = ?", id), before);
}

TEST_F(Connections, FavouritesAreLocalAndAllOrNothing) {
  auto id = create_id({{"name", "n"}, {"host", "h"}});
  auto outbox = outbox_rows();
  // Clearing a favourite that was never set still writes a local state row, with is_favorite = 0.
  ok("set_favorites", {{"ids", {id}}, {"favorite", false}});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM connection_local_state WHERE connection_id = ? AND is_favorite = 0", id), 1);
  // The valid id comes first, so its star may already be written when the unknown one fails. It
  // must be undone, as the next check shows.
  auto bad = refused("set_favorites", {{"ids", {id, "unknown"}}, {"favorite", true}});
  EXPECT_EQ(bad.rfind("database error: ", 0), 0u) << bad;
  EXPECT_EQ(get(id)["isFavorite"], false);
  EXPECT_EQ(outbox_rows(), outbox);
}

TEST_F(Connections, LockedVaultKeepsTheOutboxAndSucceeds) {
  // A fresh vault is locked, so changes can't become operations yet and wait in the outbox
  // instead.
  state.vault = new_vault();
  auto ops = operations();
  auto id = create_id({{"name", "n"}, {"host", "h"}});
  ok("delete_connections", {{"ids", {id}}});
  // The connection has no tags, so the create and the delete leave one row each.
  EXPECT_EQ(outbox_rows(), 2);
  EXPECT_EQ(operations(), ops);
  unlock();
  give_key(personal, 1);
  // Once the vault is open and the team's key is there, the next change also sends what was
  // waiting: create, delete and restore make the 3 new operations.
  ok("restore_connections", {{"ids", {id}}});
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_EQ(operations(), ops + 3);
}

// The list is written as text straight from the rows; it must be the text of the records built as
// values, for every kind of field and for rows the fast form hands back to the slow one.
TEST_F(Connections, ListTextIsTheTextOfTheRecords) {
  // The reference form: it builds every record as a value and dumps the whole array, so the other
  // form has to match it byte for byte, order included.
  auto as_values = [&](std::optional<std::string> team = std::nullopt) {
    Json out = Json::array();
    for (const auto& c : block_on(query_connections(*state.db, team))) out.push_back(Json(c));
    return out.dump();
  };
  auto as_text = [&](std::optional<std::string> team = std::nullopt) {
    return block_on(list_connections_text(*state.db, team));
  };
  EXPECT_EQ(as_text(), "[]");

  // The second tag id contains a double quote, which has to be escaped when ids are written
  // straight into JSON text.
  exec(
      "INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES ('t1', ?, '', 'x', 1, 1), "
      "('t\"2', ?, '', 'y', 1, 1)",
      personal, personal);
  struct Row {
    const char* id;
    std::string name;
    const char* notes;
    const char* forwards;
    std::vector<const char*> tags;
  };
  // Names with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL. The accented names are split in two because a hex escape would otherwise swallow the "c"
  // that follows.
  const Row rows[] = {
      {"plain", "web", "", "[]", {}},
      {"escapes", "q\"uote \\ back\nline\ttab\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "[]", {"t1"}},
      {"forwards",
       "f",
       "n",
       R"([{"kind":"local","bindHost":"","bindPort":8080,"destHost":"db","destPort":5432}])",
       {"t1"}},
      {"unreadable forwards", "u", "", "{not json", {}},
      {"quoted tag id", "g", "", "[]", {"t\"2", "t1"}},
      // Names equal but for ASCII case, or equal up to a NUL, keep the order they were added in
      // (not that of their ids or bytes); other letters keep their case.
      {"tie z", "Web", "", "[]", {}},
      {"tie a", "WEB", "", "[]", {}},
      {"longer", "webs", "", "[]", {}},
      {"nul z", std::string("n\0b", 3), "", "[]", {}},
      {"nul a", std::string("n\0a", 3), "", "[]", {}},
      {"accent lower",
       "\xc3\xa9"
       "cole",
       "",
       "[]",
       {}},
      {"accent upper",
       "\xc3\x89"
       "cole",
       "",
       "[]",
       {}},
  };
  for (const auto& r : rows) {
    exec(
        "INSERT INTO connections (id, team_id, name, host, username, notes, port_forwards, created_at, updated_at) "
        "VALUES (?, ?, ?, 'h', 'root', ?, ?, 5, 6)",
        r.id, personal, r.name, r.notes, r.forwards);
    for (const char* t : r.tags) {
      exec("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, ?, ?, 1)", r.id, t,
           personal);
    }
  }
  // Only "plain" gets a local state row, so the other connections show that both forms agree on
  // the defaults too.
  exec(
      "INSERT INTO connection_local_state (connection_id, is_favorite, last_connected_at, connect_count, os_id) "
      "VALUES ('plain', 1, 1700000000000, 4, 'debian')");
  exec("UPDATE connections SET credential_id = NULL, username = NULL WHERE id = 'forwards'");
  // A removed link and a link to a removed tag list nothing.
  exec(
      "INSERT INTO tags (id, team_id, key, value, created_at, updated_at, is_deleted) VALUES ('t3', ?, '', 'z', 1, 1, 1)",
      personal);
  exec(
      "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at, is_deleted) VALUES "
      "('plain', 't1', ?, 1, 1), ('plain', 't3', ?, 1, 0)",
      personal, personal);
  // A link stored apart from the connection's others, to a tag whose id sorts first.
  exec("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES ('escapes', 't\"2', ?, 1)",
       personal);
  auto text = as_text();
  EXPECT_EQ(text, as_values());
  // Parsing proves that the text is valid JSON, and the count that no row was lost, not even the
  // one with unreadable forwards. Two forms that were wrong in the same way would pass the
  // comparison alone.
  EXPECT_EQ(parse_json(text).size(), std::size(rows));
  EXPECT_EQ(as_text(personal), text);
  EXPECT_EQ(as_text("elsewhere"), "[]");

  // A field of an unexpected type goes through the slow form, and fails the same way.
  exec("UPDATE connections SET port = 'x' WHERE id = 'plain'");
  // SQLite keeps 'x' as text even in an integer column, so the port can't be read as a number.
  // This stays at the end because the whole list fails from here on.
  EXPECT_THROW(as_text(), AppError);
  EXPECT_THROW(as_values(), AppError);
}

TEST_F(Connections, ListReadsTagIdsAndForwardsAsStored) {
  // Ids from a peer may hold a comma; a deleted tag or link never lists.
  exec("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES ('a,b', ?, '', 'x', 1, 1)", personal);
  exec(
      "INSERT INTO tags (id, team_id, key, value, created_at, updated_at, is_deleted) VALUES ('dead', ?, '', 'y', 1, 1, 1)",
      personal);
  // Created out of order and in mixed case: the list must give alpha, Beta, delta, gamma, whereas
  // plain byte order would put "Beta" first.
  for (const char* name : {"gamma", "alpha", "Beta"}) create_id({{"name", name}, {"host", "h"}});
  auto id = create_id({{"name", "delta"}, {"host", "h"}});
  for (const char* t : {"a,b", "dead"}) {
    exec("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, ?, ?, 1)", id, t,
         personal);
  }
  // This is valid JSON but not an array, and it must list as no forwards rather than fail the
  // whole list.
  exec("UPDATE connections SET port_forwards = '{}' WHERE id = ?", id);
  auto list = ok("list_connections", {{"teamId", personal}});
  std::vector<std::string> names;
  for (auto& c : list) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "delta", "gamma"}));
  // Joining the ids with commas and splitting them again would turn "a,b" into two tags.
  EXPECT_EQ(get(id)["tagIds"], Json::array({"a,b"}));
  EXPECT_EQ(get(id)["portForwards"], Json::array());
  // Listing an unknown team gives an empty list, while creating in one is refused with "workspace
  // not found".
  EXPECT_EQ(ok("list_connections", {{"teamId", "unknown"}}), Json::array());
}
