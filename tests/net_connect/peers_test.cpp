// The address book's queries on a real migrated file.
#include <gtest/gtest.h>

#include "core/time.hpp"
#include "db/db_fixture.hpp"
#include "net/peers/peers.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net::peers;
using sc_test::MigratedDb;

namespace {

// Runs the address book's queries against a real database and checks the rows they leave. A test
// makes its own PeersDb, seeds rows with raw SQL where it needs exact timestamps, calls the query
// under test and reads back through the peer lookups or a count. The queries are coroutines, and
// block_on finishes one before the next starts, so a prune sees what was written above it. The
// prune tests set times and counts just either side of a limit, so seeded numbers and expected
// survivors have to change together.
struct PeersDb {
  MigratedDb db{"net-peers"};
  template <class... A>
  void exec(std::string_view sql, A&&... args) {
    block_on(db.db().execute(sql, std::forward<A>(args)...));
  }
  // Keeps the order in which list_peer_rows returns the rows, so a caller can check the sorting as
  // well as the membership.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& p : block_on(list_peer_rows(db.db()))) out.push_back(p.node_id);
    return out;
  }
};

TEST(PeerRecords, ManualDiscoveredListedAndDeleted) {
  PeersDb t;
  block_on(add_manual_peer(t.db.db(), "m1", {"10.0.0.5:47474", "a \"b\""}));
  auto row = block_on(peer_by_node_id(t.db.db(), "m1"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->addresses, R"(["10.0.0.5:47474","a \"b\""])");
  EXPECT_TRUE(row->is_manual);
  // The marker in last_error shows that adding the peer again replaces the addresses alone. The
  // creation time of 5 must survive too: a fresh one would put m1 first in the list below instead
  // of last.
  t.exec("UPDATE peers SET created_at = 5, last_error = 'x' WHERE node_id = 'm1'");
  block_on(add_manual_peer(t.db.db(), "m1", {}));
  row = block_on(peer_by_node_id(t.db.db(), "m1"));
  EXPECT_EQ(row->addresses, "[]");
  EXPECT_EQ(row->last_error, "x") << "other columns stay";
  EXPECT_FALSE(block_on(peer_by_node_id(t.db.db(), "none")));

  // Newest first by last contact, else sighting, else creation.
  std::int64_t now = now_ms();
  t.exec("INSERT INTO peers (node_id, last_seen, discovered_at, created_at) VALUES ('week', ?, ?, 1)", now - 604800000,
         now - 60000);
  t.exec("INSERT INTO peers (node_id, discovered_at, created_at) VALUES ('seen', ?, 1)", now - 1000);
  // The sort times are now - 1000 for seen, now - 7 days for week, whose contact counts before its
  // newer sighting, and 5 for m1, which has neither.
  EXPECT_EQ(t.ids(), (std::vector<std::string>{"seen", "week", "m1"}));
  block_on(record_discovered(t.db.db(), "week"));
  block_on(record_discovered(t.db.db(), "fresh"));
  row = block_on(peer_by_node_id(t.db.db(), "fresh"));
  EXPECT_TRUE(row->discovered_at && !row->is_manual);
  block_on(record_contact_error(t.db.db(), "fresh", "unreachable"));
  // An error for a node without a row must not create one; the lookup of ghost below stays empty.
  block_on(record_contact_error(t.db.db(), "ghost", "unreachable"));
  EXPECT_EQ(block_on(peer_by_node_id(t.db.db(), "fresh"))->last_error, "unreachable");
  EXPECT_FALSE(block_on(peer_by_node_id(t.db.db(), "ghost")));

  // Gives the peer a sync position, so that the zero positions read after the deletion show that
  // delete_peer removes them along with the row.
  block_on(record_pulled_after(t.db.db(), "fresh", "team", 3));
  EXPECT_TRUE(block_on(delete_peer(t.db.db(), "fresh")));
  EXPECT_FALSE(block_on(delete_peer(t.db.db(), "fresh")));
  EXPECT_EQ(block_on(sync_positions(t.db.db(), "fresh", "team")), SyncPositions{});
}

TEST(PeerRecords, PrunesKeepManualAndRecentPeers) {
  PeersDb t;
  std::int64_t now = now_ms();
  std::int64_t day = 86'400'000;
  // The cutoff is 30 days. This contact is too old at 40 days but the sighting at 29 days is not,
  // and one recent time is enough to keep the row.
  t.exec("INSERT INTO peers (node_id, discovered_at, last_seen, created_at) VALUES ('old-contact', ?, ?, 1)",
         now - 29 * day, now - 40 * day);
  t.exec("INSERT INTO peers (node_id, last_seen, created_at) VALUES ('stale', ?, 1)", now - 31 * day);
  // With neither a contact nor a sighting the row counts as stale. The manual row below has no
  // times either and stays because of its flag.
  t.exec("INSERT INTO peers (node_id, created_at) VALUES ('never', 1)");
  t.exec("INSERT INTO peers (node_id, is_manual, created_at) VALUES ('manual', 1, 1)");
  block_on(prune_stale_peers(t.db.db(), now - 30 * day));
  auto ids = t.ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"manual", "old-contact"}));

  // The numbered rows have contact times 1000 to 1500, far older than old-contact. Together that
  // makes 502 rows that are not manual, two over the limit of 500, so n0000 and n0001 go. The
  // manual row takes no place in that count.
  block_on(t.db.db().with([](db::Connection& c) {
    for (int i = 0; i < 501; ++i)
      c.execute("INSERT INTO peers (node_id, last_seen, created_at) VALUES (?, ?, 1)", fmt::format("n{:04}", i),
                1000 + i);
  }));
  block_on(prune_nearby_peers(t.db.db()));
  EXPECT_FALSE(block_on(peer_by_node_id(t.db.db(), "n0000")));
  EXPECT_FALSE(block_on(peer_by_node_id(t.db.db(), "n0001"))) << "old-contact is newer than the 500 numbered";
  EXPECT_TRUE(block_on(peer_by_node_id(t.db.db(), "manual")));
}

TEST(PeerRecords, PositionsOnlyGrowAndOutcomesStamp) {
  PeersDb t;
  auto& db = t.db.db();
  block_on(record_pulled_after(db, "p", "team", 10));
  EXPECT_EQ(block_on(sync_positions(db, "p", "team")), (SyncPositions{10, 0}));
  // A lower position must not move the stored one back: 4 leaves the pulled 10, and 2 below leaves
  // the pushed 7.
  block_on(record_pulled_after(db, "p", "team", 4));
  block_on(record_pushed_after(db, "p", "team", 7));
  block_on(record_pushed_after(db, "p", "team", 2));
  EXPECT_EQ(block_on(sync_positions(db, "p", "team")), (SyncPositions{10, 7}));
  // Recording positions is not a finished sync, so the time is still null here.
  EXPECT_FALSE(block_on(db.scalar<std::int64_t>("SELECT last_sync_at FROM sync_state")));

  t.exec("INSERT INTO peers (node_id, sync_error, created_at) VALUES ('p', 'old', 1)");
  // A list of teams means success. The team "other" has no sync_state row yet, so the count of 2
  // below shows that the outcome adds it, with the same time as the peer row.
  block_on(record_sync_outcome(db, "p", std::vector<std::string>{"team", "other"}));
  auto row = block_on(peer_by_node_id(db, "p"));
  EXPECT_TRUE(row->last_sync_at);
  EXPECT_FALSE(row->sync_error);
  EXPECT_EQ(
      *block_on(db.scalar<std::int64_t>("SELECT COUNT(*) FROM sync_state WHERE last_sync_at = ?", *row->last_sync_at)),
      2);
  // A string means failure: it sets the error and leaves the time of the last good sync alone.
  block_on(record_sync_outcome(db, "p", std::string("unreachable")));
  auto after = block_on(peer_by_node_id(db, "p"));
  EXPECT_EQ(after->sync_error, "unreachable");
  EXPECT_EQ(after->last_sync_at, row->last_sync_at);
  // Success with no teams still clears the error.
  block_on(record_sync_outcome(db, "p", std::vector<std::string>{}));
  EXPECT_FALSE(block_on(peer_by_node_id(db, "p"))->sync_error);
}

}  // namespace

// However many strangers come by, the rows of this user's devices and of users known by the key
// the row carries stay; strangers, a removed member and a row naming a known user with another
// key are pruned among themselves.
TEST(PeerRecords, StrangersNeverPushOutKnownDevicesRows) {
  PeersDb t;
  // Makes a 32-byte key of one repeated letter, so two keys match exactly when their letters do.
  auto key = [](char c) { return db::Blob(32, static_cast<std::uint8_t>(c)); };
  t.exec(
      "INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
      "VALUES ('me', 'Me', ?, ?, 1, 1), ('carol', 'Carol', ?, ?, 1, 1)",
      key('m'), key('m'), key('c'), key('c'));
  t.exec(
      "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at, "
      "updated_at, is_deleted) VALUES ('t', 'dan', 'Dan', 'EDITOR', ?, ?, 1, 1, 0), "
      "('t', 'rob', 'Rob', 'EDITOR', ?, ?, 1, 1, 1)",
      key('d'), key('d'), key('r'), key('r'));
  // These rows get time 5, older than the strangers' 1000 and up, so age alone would prune them
  // all. A row that stays does so because its user and key match a known user.
  struct Row {
    const char* node;
    const char* user;
    char key;
    bool stays;
  } rows[] = {{"own-laptop", "me", 'm', true},    {"carol-desk", "carol", 'c', true}, {"dan-phone", "dan", 'd', true},
              {"rob-removed", "rob", 'r', false}, {"not-carol", "carol", 'x', false}, {"nobody", nullptr, 0, false}};
  for (const auto& r : rows) {
    if (r.user)
      t.exec("INSERT INTO peers (node_id, user_id, user_key, last_seen, created_at) VALUES (?, ?, ?, 5, 1)", r.node,
             r.user, key(r.key));
    else
      t.exec("INSERT INTO peers (node_id, discovered_at, created_at) VALUES (?, 5, 1)", r.node);
  }
  // 500 newer strangers fill the whole limit, which leaves no room for rob-removed, not-carol and
  // nobody.
  block_on(t.db.db().with([&](db::Connection& c) {
    for (int i = 0; i < 500; ++i)
      c.execute("INSERT INTO peers (node_id, user_id, user_key, last_seen, created_at) VALUES (?, ?, ?, ?, 1)",
                fmt::format("s{:04}", i), fmt::format("stranger{}", i), key('s'), 1000 + i);
  }));
  block_on(prune_nearby_peers(t.db.db()));
  for (const auto& r : rows) EXPECT_EQ(block_on(peer_by_node_id(t.db.db(), r.node)).has_value(), r.stays) << r.node;
  // The ids run from s0000 to s0499, so the pattern matches them all. That all 500 remain shows
  // that the known devices' rows use none of the strangers' room.
  EXPECT_EQ(block_on(t.db.db().scalar<std::int64_t>("SELECT COUNT(*) FROM peers WHERE node_id LIKE 's0%'")), 500);
}

// Strangers' rows are bounded per source address and in total: a source keeps its newest, and
// when there are too many in all, every source's newest stays before any source's next. Rows from
// before sources were kept count as a source each. Rows are written oldest first, group by group.
TEST(PeerRecords, StrangersAreBoundedPerSourceAndInTotal) {
  struct Group {
    std::optional<std::string> source;
    int rows;
    int kept;
  };
  struct Case {
    const char* what;
    std::vector<Group> groups;
  };
  auto sources = [](int n, int rows, int kept) {
    std::vector<Group> out;
    for (int i = 0; i < n; ++i) out.push_back({"192.0.2." + std::to_string(i), rows, kept});
    return out;
  };
  auto with = [](std::vector<Group> a, std::vector<Group> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The expected numbers follow from 32 per source and 500 in total. Twenty sources of 32 make 640
  // rows, so they get 500 / 20 = 25 each. With 499 single rows, the flood is left one place.
  const Case cases[] = {
      {"one source keeps its newest 32", {{"198.51.100.7", 40, 32}, {"2001:db8::/64", 3, 3}}},
      {"twenty full sources share the 500", sources(20, 32, 25)},
      {"a later flood keeps one row beside 499 older sources", with(sources(499, 1, 1), {{"198.51.100.7", 600, 1}})},
      {"rows without a source count one each", {{std::nullopt, 40, 40}, {"198.51.100.7", 40, 32}}},
  };
  for (const auto& c : cases) {
    // A fresh database for each case, as the numbering restarts at 0 and leftover rows would count
    // towards the total.
    PeersDb t;
    int n = 0;
    // The counter runs on across the groups, so a later row is also a newer one. Each row names a
    // different user, which leaves the source as the one thing rows share.
    block_on(t.db.db().with([&](db::Connection& conn) {
      for (const auto& g : c.groups)
        for (int i = 0; i < g.rows; ++i, ++n)
          conn.execute("INSERT INTO peers (node_id, user_id, last_seen, created_at, source) VALUES (?, ?, ?, 1, ?)",
                       fmt::format("n{:05}", n), fmt::format("u{}", n), 1000 + n, g.source);
    }));
    block_on(prune_nearby_peers(t.db.db()));
    // Restarts the counter to rebuild the same ids in the order they were written.
    n = 0;
    for (const auto& g : c.groups) {
      std::vector<bool> stays;
      for (int i = 0; i < g.rows; ++i, ++n)
        stays.push_back(block_on(peer_by_node_id(t.db.db(), fmt::format("n{:05}", n))).has_value());
      // Rows were written oldest first, so the survivors are the tail: 40 rows with 32 kept gives
      // 8 false, then 32 true. A group's kept must not exceed its rows.
      std::vector<bool> newest(g.rows, false);
      std::fill(newest.end() - g.kept, newest.end(), true);
      EXPECT_EQ(stays, newest) << c.what << ", source " << g.source.value_or("none");
    }
  }
}
