/*
 * Checks the life of tags: validation, reuse of namesakes, edits, merges, key renames, bulk
 * linking and the merge that follows a sync. Most steps go through dispatcher commands, while rows
 * that commands would not produce, such as duplicates or a Reader's connection, are inserted with
 * SQL. Results are read both from the lists and from the tables, because deleted tags and links
 * stay as rows that the lists leave out. Namesakes are compared without regard to case and within
 * one workspace.
 */
#include <future>

#include "records/records_fixture.hpp"
#include "records/tags.hpp"

using namespace spindlecrest;

namespace {

struct Tags : sc_test::RecordsFixture {
  Json create(Json input) { return ok("create_tag", {{"input", std::move(input)}}); }
  // Leaves the color field out entirely when none is given, so the command sees an absent field
  // and not a null.
  std::string tag(const std::string& team, const std::string& key, const std::string& value,
                  std::optional<std::string> color = std::nullopt) {
    Json in = {{"teamId", team}, {"key", key}, {"value", value}};
    if (color) in["color"] = *color;
    return create(in)["id"];
  }
  std::string connection(const std::string& team, Json tags = Json::array()) {
    return ok("create_connection",
              {{"input", {{"name", "c"}, {"host", "h"}, {"teamId", team}, {"tagIds", tags}}}})["id"];
  }
  // Returns null for a connection that isn't listed, so it can't be mistaken for one without tags,
  // which gives an empty array.
  Json tags_of(const std::string& id) {
    for (auto& c : ok("list_connections")) {
      if (c["id"] == id) return c["tagIds"];
    }
    return nullptr;
  }
  // 1 for a live tag, 0 for a deleted one, and also 0 when no row has that id.
  std::int64_t live(const std::string& tag_id) {
    return scalar("SELECT 1 - is_deleted FROM tags WHERE id = ?", tag_id);
  }
};

}  // namespace

TEST_F(Tags, ValidationTable) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  // Covers both fields and, besides the tab, two non-ASCII spaces: U+00A0 and U+3000.
  const Case cases[] = {
      {"env", "   ", "Tag value is required"},
      {"env", "pro:d", "Tags cannot contain spaces, commas, or extra colons"},
      {"env:x", "prod", "Tags cannot contain spaces, commas, or extra colons"},
      {"env", "a,b", "Tags cannot contain spaces, commas, or extra colons"},
      {"env", "a\tb", "Tags cannot contain spaces, commas, or extra colons"},
      {"e\u00A0nv", "prod", "Tags cannot contain spaces, commas, or extra colons"},
      {"env", "a\u3000b", "Tags cannot contain spaces, commas, or extra colons"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused("create_tag", {{"input", {{"key", c.key}, {"value", c.value}}}}), c.message) << c.value;
  }
  // A blank key is allowed and gives a plain tag with an empty key; without a teamId the tag lands
  // in the Personal workspace.
  auto plain = create({{"key", "   "}, {"value", " prod "}});
  EXPECT_EQ(
      plain.dump(),
      Json({{"id", plain["id"]}, {"teamId", personal}, {"key", ""}, {"value", "prod"}, {"color", nullptr}}).dump());
}

TEST_F(Tags, CreateReusesOrRevivesNamesakes) {
  auto first = tag(personal, "ENV", "Prod", "red");
  // Asking for env:prod finds ENV:Prod and leaves its spelling and colour alone. Only a colour
  // given in the request, blue below, replaces the stored one.
  auto again = create({{"key", "env"}, {"value", "prod"}});
  EXPECT_EQ(again["id"], first);
  EXPECT_EQ(again["key"], "ENV");
  EXPECT_EQ(again["color"], "red");
  EXPECT_EQ(create({{"key", "env"}, {"value", "PROD"}, {"color", "blue"}})["color"], "blue");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), 1);

  // Deleted namesakes only: the smallest id comes back, without its old links.
  auto c = connection(personal, {first});
  ok("delete_tag", {{"id", first}});
  // A second deleted namesake. An id of all Z sorts after generated ULIDs, so `first` is the
  // smaller of the two and must be the one revived.
  exec(
      "INSERT INTO tags (id, team_id, key, value, created_at, updated_at, is_deleted)"
      " VALUES ('ZZZZZZZZZZZZZZZZZZZZZZZZZZ', ?, 'env', 'prod', 1, 1, 1)",
      personal);
  auto revived = create({{"key", "env"}, {"value", "prod"}});
  EXPECT_EQ(revived["id"], first);
  // The connection was linked before the delete, and reviving the tag does not bring that link
  // back.
  EXPECT_EQ(tags_of(c), Json::array());
  auto team = add_team("T", "EDITOR");
  // The same name in another workspace is a separate tag.
  EXPECT_NE(tag(team, "env", "prod"), first);
}

TEST_F(Tags, ConcurrentCreatesMakeOneRow) {
  // The two values differ only in case. Whichever call comes first makes the row, and the other
  // must find it, so both answers carry one id.
  auto a = std::async(std::launch::async, [&] { return call("create_tag", {{"input", {{"value", "same"}}}}); });
  auto b = std::async(std::launch::async, [&] { return call("create_tag", {{"input", {{"value", "SAME"}}}}); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok && rb.ok) << ra.text << rb.text;
  EXPECT_EQ(ra.json()["id"], rb.json()["id"]);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), 1);
}

TEST_F(Tags, EditAndDelete) {
  auto prod = tag(personal, "env", "prod", "red");
  auto stage = tag(personal, "env", "stage");
  // A tag does not clash with itself, so changing only the case of its own name is allowed.
  auto own = ok("update_tag", {{"id", prod}, {"input", {{"key", "ENV"}, {"value", "Prod"}}}});
  EXPECT_EQ(own["key"], "ENV");
  EXPECT_EQ(own["color"], nullptr);  // an edit without a colour clears it
  // The name is trimmed before the comparison, which ignores case, and the message shows it as
  // typed: Env:STAGE.
  EXPECT_EQ(refused("update_tag", {{"id", prod}, {"input", {{"key", " Env "}, {"value", "STAGE"}}}}),
            "A tag named \"Env:STAGE\" already exists");
  ok("delete_tag", {{"id", stage}});
  // Deleting a tag a second time is accepted, but a deleted tag can't be edited, and an id that
  // never existed is refused in both cases.
  EXPECT_TRUE(ok("delete_tag", {{"id", stage}}).is_null());
  EXPECT_EQ(refused("update_tag", {{"id", stage}, {"input", {{"value", "x"}}}}), "tag not found");
  EXPECT_EQ(refused("delete_tag", {{"id", "unknown"}}), "tag not found");
  EXPECT_EQ(ok("list_tags", {{"teamId", "unknown"}}), Json::array());
  EXPECT_EQ(ok("list_tags").size(), 1u);
}

TEST_F(Tags, ReaderIsRefusedAndThePendingOutboxIsStillSigned) {
  auto reader = add_team("R", "READER");
  // Written without a command, so the change is left waiting in the outbox, as the assertion below
  // confirms.
  exec("INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES ('P1', ?, 'p', 'h', 1, 1)",
       personal);
  ASSERT_EQ(outbox_rows(), 1);
  EXPECT_EQ(refused("create_tag", {{"input", {{"teamId", reader}, {"value", "x"}}}}),
            "You're a Reader in this team, so you can't change it");
  // The command was refused, yet the row that was already pending has been processed.
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), 0);
}

TEST_F(Tags, MergesMoveLinksOnce) {
  auto other = add_team("O", "EDITOR");
  auto target = tag(personal, "", "target");
  auto source = tag(personal, "", "source");
  auto foreign = tag(other, "", "foreign");
  auto both = connection(personal, {target, source});
  auto one = connection(personal, {source});
  auto far = connection(other, {foreign});
  // The sources include the target itself, a tag of another workspace and an unknown id. These are
  // passed over, so only `source` is merged.
  ok("merge_tags", {{"sourceIds", {target, source, foreign, "unknown"}}, {"targetId", target}});
  // This connection had both tags and ends with a single link to the target.
  EXPECT_EQ(tags_of(both), Json::array({target}));
  EXPECT_EQ(tags_of(one), Json::array({target}));
  EXPECT_EQ(tags_of(far), Json::array({foreign}));
  EXPECT_EQ(live(source), 0);
  EXPECT_EQ(live(target), 1);
  // `source` was deleted by the merge, so it no longer qualifies as a target.
  EXPECT_EQ(refused("merge_tags", {{"sourceIds", {target}}, {"targetId", source}}), "tag not found");
}

TEST_F(Tags, RenameKeyEditsOrMerges) {
  auto other = add_team("O", "EDITOR");
  auto prod = tag(personal, "env", "prod", "red");
  auto dev = tag(personal, "env", "dev");
  auto stage_dev = tag(personal, "stage", "dev", "green");
  auto plain = tag(other, "", "prod");
  auto other_prod = tag(other, "env", "prod");
  auto c = connection(personal, {dev});
  // The old key is trimmed and matched without regard to case. env:prod has no namesake under
  // "stage", so it is edited in place and keeps its id and colour; env:dev meets stage:dev and is
  // merged into it.
  ok("rename_tag_key", {{"teamId", personal}, {"oldKey", " Env "}, {"newKey", "stage"}});
  auto list = ok("list_tags", {{"teamId", personal}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], stage_dev);  // env:dev merged into stage:dev, which keeps its colour
  EXPECT_EQ(list[0]["color"], "green");
  EXPECT_EQ(list[1].dump(),
            Json({{"id", prod}, {"teamId", personal}, {"key", "stage"}, {"value", "prod"}, {"color", "red"}}).dump());
  EXPECT_EQ(tags_of(c), Json::array({stage_dev}));
  EXPECT_EQ(live(dev), 0);
  // Without a teamId the rename reaches the other workspace as well. Removing the key turns its
  // env:prod into a plain prod, which exists there already, so the two merge.
  ok("rename_tag_key", {{"oldKey", "env"}, {"newKey", ""}});
  EXPECT_EQ(live(other_prod), 0);
  EXPECT_EQ(live(plain), 1);
  struct Case {
    const char* old_key;
    const char* new_key;
    const char* message;
  };
  // No live tag has the key "env" by now, so these refusals come from the keys themselves and not
  // from a missing tag.
  const Case cases[] = {{"  ", "x", "Only key:value tags have a key to rename"},
                        {"env", "a b", "Tag keys cannot contain spaces, commas, or colons"},
                        {"env", "a:b", "Tag keys cannot contain spaces, commas, or colons"}};
  for (const auto& k : cases) {
    EXPECT_EQ(refused("rename_tag_key", {{"oldKey", k.old_key}, {"newKey", k.new_key}}), k.message);
  }
}

TEST_F(Tags, BulkTagging) {
  auto other = add_team("O", "EDITOR");
  auto reader = add_team("R", "READER");
  auto x = tag(personal, "", "x");
  auto y = tag(personal, "", "y");
  auto mine = connection(personal, {y});
  auto theirs = connection(other);
  auto gone = connection(personal);
  ok("delete_connections", {{"ids", {gone}}});
  // `y` is both added and removed, and the removal wins. Both tags belong to the Personal
  // workspace, so the connection of the other team gets neither; the deleted and unknown ones are
  // skipped.
  ok("bulk_tag_connections", {{"connectionIds", {mine, theirs, gone, "unknown"}}, {"add", {x, y}}, {"remove", {y}}});
  EXPECT_EQ(tags_of(mine), Json::array({x}));
  EXPECT_EQ(tags_of(theirs), Json::array());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM connection_tags WHERE connection_id = ?", gone), 0);
  // The removed link is still a row, although the list no longer shows it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM connection_tags WHERE connection_id = ? AND tag_id = ?", mine, y), 1);

  // Inserted with SQL because the local user is only a Reader there and could not create it with a
  // command.
  exec("INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES ('R1', ?, 'r', 'h', 1, 1)",
       reader);
  auto fresh = connection(personal);
  EXPECT_EQ(
      refused("bulk_tag_connections", {{"connectionIds", {fresh, "R1"}}, {"add", {x}}, {"remove", Json::array()}}),
      "You're a Reader in this team, so you can't change it");
  // The writable connection stays untagged too: one refused connection stops the whole call.
  EXPECT_EQ(tags_of(fresh), Json::array());
}

// The list reads every link in one pass, a single record beside its row: both give the live links
// of live tags, in the same order.
TEST_F(Tags, TheListAndOneRecordGiveTheSameLiveLinks) {
  auto a = tag(personal, "", "a");
  auto b = tag(personal, "", "b");
  auto c = tag(personal, "", "c");
  auto d = tag(personal, "", "d");
  auto many = connection(personal, {c, a, d, b});
  auto none = connection(personal);
  ok("delete_tag", {{"id", d}});
  ok("bulk_tag_connections", {{"connectionIds", {many}}, {"add", Json::array()}, {"remove", {b}}});
  std::vector<std::string> live_ids{a, c};
  // Tags come back ordered by id, not in the order they were linked, which was c, a, d, b.
  std::sort(live_ids.begin(), live_ids.end());
  EXPECT_EQ(tags_of(many), Json(live_ids));
  EXPECT_EQ(tags_of(none), Json::array());
  // The input has no tagIds, so the update leaves the links as they are and its answer shows the
  // single-record read.
  auto one = ok("update_connection", {{"id", many}, {"input", {{"name", "c"}, {"host", "h"}}}});
  EXPECT_EQ(one["tagIds"], Json(live_ids));
}

// The merge after sync runs inside the apply step's transaction: it neither begins nor commits.
TEST_F(Tags, DuplicatesFromSyncMergeIntoTheOldest) {
  auto c1 = connection(personal);
  auto c2 = connection(personal);
  // 01A, 01B and 01C are one tag apart from case, and 01D has no namesake. The creation times are
  // equal, so the smallest id, 01A, is the one kept.
  exec(
      "INSERT INTO tags (id, team_id, key, value, color, created_at, updated_at) VALUES"
      " ('01A', ?1, 'env', 'prod', NULL, 1, 1), ('01B', ?1, 'ENV', 'Prod', 'blue', 1, 1),"
      " ('01C', ?1, 'env', 'prod', 'red', 1, 1), ('01D', ?1, '', 'solo', NULL, 1, 1)",
      personal);
  // `c1` has only a link to move, while `c2` already links to 01A and must not end up with two.
  exec(
      "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES"
      " (?1, '01B', ?3, 1), (?2, '01C', ?3, 1), (?2, '01A', ?3, 1)",
      c1, c2, personal);
  auto run = [&](bool commit) {
    // The lambda is a temporary that lives until block_on returns, so its captures stay valid
    // while the coroutine runs. Leaving without a commit rolls the transaction back.
    return block_on([&]() -> Task<std::int64_t> {
      auto tx = co_await state.db->begin();
      auto n = co_await merge_duplicate_tags(tx, personal);
      if (commit) co_await tx.commit();
      co_return n;
    }());
  };
  EXPECT_EQ(run(false), 2);
  EXPECT_EQ(live("01B"), 1);  // rolled back with the caller's transaction
  EXPECT_EQ(run(true), 2);
  EXPECT_EQ(tags_of(c1), Json::array({"01A"}));
  EXPECT_EQ(tags_of(c2), Json::array({"01A"}));
  // 01A had no colour and takes blue from 01B, ahead of the red of 01C.
  EXPECT_EQ(scalar<std::string>("SELECT color FROM tags WHERE id = '01A'"), "blue");
  EXPECT_EQ(live("01B") + live("01C"), 0);
  // A second run finds no duplicates left and reports 0.
  EXPECT_EQ(run(true), 0);
}
