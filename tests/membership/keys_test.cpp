// Workspace keys: copies for members, rotation, the maintenance after membership changes, loading
// at unlock, and the rotate_team_key command.
#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "state/app_state.hpp"
#include "support/devices.hpp"
#include "support/dispatch.hpp"
#include "support/null_shell.hpp"

namespace sc_test {
namespace {

using membership::maintain_team;

// Takes workspace keys through wrapping, rotation and maintenance on up to three devices. The
// table helpers show which copies a database records, while sealing_version and has_key_version
// show what a vault can use; the two differ when a stored copy does not open. Changes are signed
// by flush, and exchange carries the log from its first device to its second, so a step on one
// device shows on another only after both. Further tests run a flush against an apply on two
// threads and call rotate_team_key through a dispatcher.
std::set<std::int64_t> versions(Device& d, const std::string& team) {
  std::set<std::int64_t> out;
  for (const auto& r : d.query("SELECT DISTINCT key_version FROM team_keys WHERE team_id = ?", team)) {
    out.insert(r.get<std::int64_t>(0));
  }
  return out;
}

// Lists recipients by table row, whether or not their copy can be opened.
std::set<std::string> holders(Device& d, const std::string& team, std::int64_t version) {
  std::set<std::string> out;
  for (const auto& r :
       d.query("SELECT recipient_user_id FROM team_keys WHERE team_id = ? AND key_version = ?", team, version)) {
    out.insert(r.get<std::string>(0));
  }
  return out;
}

// The team must exist in this device's database, because the result is dereferenced without a
// check.
std::int64_t current_version(Device& d, const std::string& team) {
  return *d.scalar<std::int64_t>("SELECT key_version FROM teams WHERE team_id = ?", team);
}

// The version the vault seals with: bytes 1-4 of a sealed secret.
std::uint32_t sealing_version(Device& d, const std::string& team) {
  auto sealed = d.vault->seal_secret(team, "R", bytes_of("x"));
  // The high byte comes first: 0, 0, 48, 57 give 48 * 256 + 57 = 12345. Widening each byte before
  // the shift keeps the arithmetic unsigned.
  return (std::uint32_t{sealed[1]} << 24) | (std::uint32_t{sealed[2]} << 16) | (std::uint32_t{sealed[3]} << 8) |
         std::uint32_t{sealed[4]};
}

// Runs one maintenance pass for this team and waits for its end, so the tables can be read right
// after.
void maintain(Device& d, const std::string& team) { block_on(maintain_team(d.pool(), *d.vault, {team})); }

TEST(Keys, NewVersionsAreNeverZeroOrUsed) {
  // Drawn in turn: 0 and used versions are drawn again.
  const std::vector<std::int64_t> used{1, 2, 4294967295};
  struct Case {
    std::vector<std::uint32_t> draws;
    std::uint32_t version;
  } cases[] = {{{7}, 7}, {{0, 7}, 7}, {{2, 0, 4294967295u, 3}, 3}, {{1, 1, 1, 9}, 9}};
  for (const auto& c : cases) {
    std::size_t next = 0;
    // Asking for more draws than the row lists makes at throw. Together with the check on next,
    // this proves that drawing stops at the first acceptable value: 2, 0 and 4294967295 are passed
    // over, then 3 is taken.
    auto draw = [&] { return c.draws.at(next++); };
    EXPECT_EQ(membership::new_key_version(used, draw), c.version);
    EXPECT_EQ(next, c.draws.size());
  }
  // The random source: 200 draws, none 0 or used.
  std::vector<std::int64_t> seen = used;
  for (int i = 0; i < 200; ++i) {
    auto v = membership::new_key_version(seen);
    EXPECT_NE(v, 0u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), static_cast<std::int64_t>(v)), 0);
    // Each result joins the used list, so later draws must also differ from earlier ones.
    seen.push_back(v);
  }
}

TEST(Keys, ASecondWrapKeepsTheFirstCopyAndAMalformedKeyWritesNothing) {
  Device a("keys-wrap");
  std::string team = a.found_team();
  const auto v = static_cast<std::uint32_t>(current_version(a, team));
  auto before = a.query("SELECT wrapped_key FROM team_keys WHERE team_id = ?", team);
  // Wraps a different random key for the same version and member. Replacing the stored copy would
  // leave the member with a key that does not match what was sealed under this version.
  block_on(membership::wrap_key_for_member(a.pool(), team, v, a.user(), Device::blob(a.me.encryption_key.span()),
                                           random_key<WorkspaceKey>(), a.user(), 99));
  auto after = a.query("SELECT wrapped_key FROM team_keys WHERE team_id = ?", team);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].get<db::Blob>(0), before[0].get<db::Blob>(0));
  try {
    // One byte short of the 32 that an X25519 public key has.
    block_on(membership::wrap_key_for_member(a.pool(), team, v, "U2", db::Blob(31, 1), random_key<WorkspaceKey>(),
                                             a.user(), 99));
    ADD_FAILURE() << "wrapped for a 31-byte key";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "crypto error: a member's encryption key is malformed");
  }
  // Still the founder's single row: the refused wrap left nothing behind for U2.
  EXPECT_EQ(a.count("team_keys"), 1);
}

TEST(Keys, RotationReachesExactlyTheLiveMembers) {
  Device a("keys-rotate-a"), b("keys-rotate-b"), c("keys-rotate-c");
  std::string team = a.found_team();
  a.add_member(team, b, "EDITOR");
  a.add_member(team, c, "EDITOR");
  // C has been a member and is removed before the rotation, so the new version must pass it by.
  a.set_member_deleted(team, c.user(), true);
  block_on(membership::rotate_workspace_key(a.pool(), *a.vault, team));
  a.flush();
  const auto v = current_version(a, team);
  // Rotation adds a version and keeps the old one, which earlier secrets still need.
  EXPECT_EQ(versions(a, team).size(), 2u);
  EXPECT_EQ(holders(a, team, v), (std::set<std::string>{a.user(), b.user()}));
  // The vault must seal with the new version at once, without another unlock.
  EXPECT_EQ(sealing_version(a, team), static_cast<std::uint32_t>(v));
  EXPECT_TRUE(a.vault->has_key_version(team, static_cast<std::uint32_t>(v)));

  // The member's device opens its copy once the log arrives.
  exchange(a, b, team);
  EXPECT_EQ(sealing_version(b, team), static_cast<std::uint32_t>(v));
}

TEST(Keys, ALeaverReachingAnAdminRotatesOnceAndMembersGetEveryVersion) {
  LogCapture logs;
  Device a("keys-leave-a"), b("keys-leave-b"), c("keys-leave-c");
  std::string team = a.found_team();
  a.add_member(team, b, "EDITOR");
  // Gives b a copy of the first version. That copy is what makes a rotation necessary when b
  // leaves.
  maintain(a, team);
  const auto first = current_version(a, team);
  EXPECT_EQ(holders(a, team, first), (std::set<std::string>{a.user(), b.user()}));

  exchange(a, b, team);
  // Drops the messages of the setup, so the exact comparison below sees those from the departure
  // on.
  logs.clear();
  b.set_member_deleted(team, b.user(), true);
  // The exchange does the key work by itself: the version has already changed before maintain is
  // called again.
  auto out = exchange(b, a, team);
  EXPECT_EQ(out.key_workspaces, std::set<std::string>{team});
  EXPECT_FALSE(out.key_error);
  const auto second = current_version(a, team);
  EXPECT_NE(second, first);
  EXPECT_EQ(holders(a, team, second), std::set<std::string>{a.user()});
  // A second pass finds that the current key reached nobody who left, so there is no further
  // rotation and no second message.
  maintain(a, team);
  EXPECT_EQ(versions(a, team).size(), 2u);
  EXPECT_EQ(logs.texts(log::kMembership),
            std::vector<std::string>{fmt::format("team {}: the current key reached someone who left; rotating", team)});

  // Admitted after two rotations: the admin's maintenance gives every version it holds.
  block_on(membership::rotate_workspace_key(a.pool(), *a.vault, team));
  a.add_member(team, c, "READER");
  maintain(a, team);
  auto all = versions(a, team);
  EXPECT_EQ(all.size(), 3u);
  // A late member needs the older versions too, in order to read what was sealed before it joined.
  for (auto v : all) EXPECT_TRUE(holders(a, team, v).contains(c.user())) << v;
  exchange(a, c, team);
  for (auto v : all) EXPECT_TRUE(c.vault->has_key_version(team, static_cast<std::uint32_t>(v))) << v;
}

TEST(Keys, AnEditorsDeviceOnlyLoadsAndACorruptCopyIsSkipped) {
  LogCapture logs;
  Device a("keys-editor-a"), b("keys-editor-b"), c("keys-editor-c");
  std::string team = a.found_team();
  a.add_member(team, b, "EDITOR");
  maintain(a, team);
  block_on(membership::rotate_workspace_key(a.pool(), *a.vault, team));
  a.flush();
  // Version numbers are drawn at random, so the smaller one need not be the older. Of the two,
  // this picks the one that is not current: with 3 and 9 and 3 current, it gives 9.
  const auto first =
      *versions(a, team).begin() == current_version(a, team) ? *versions(a, team).rbegin() : *versions(a, team).begin();
  exchange(a, b, team);
  // Spoils b's copy of the older version, leaving the current one intact.
  b.exec(
      "UPDATE team_keys SET wrapped_key = zeroblob(80) WHERE team_id = ? AND key_version = ? AND recipient_user_id = ?",
      team, first, b.user());
  // Removes the change queued by this edit, so it is not signed as an operation of b.
  b.exec("DELETE FROM oplog_outbox");
  // c joins on the admin's device; b's device learns of it but must not wrap for c.
  a.add_member(team, c, "EDITOR");
  exchange(a, b, team);
  logs.clear();
  b.unlock();  // as after a restart: the vault holds no workspace key
  maintain(b, team);
  EXPECT_FALSE(holders(b, team, current_version(b, team)).contains(c.user()));
  // The row of the spoiled version is still there; the next two checks show that the vault loaded
  // the current version and skipped the other.
  EXPECT_EQ(versions(b, team).size(), 2u);
  EXPECT_TRUE(b.vault->has_key_version(team, static_cast<std::uint32_t>(current_version(b, team))));
  EXPECT_FALSE(b.vault->has_key_version(team, static_cast<std::uint32_t>(first)));
  auto warnings = logs.texts(log::kMembership);
  ASSERT_EQ(warnings.size(), 1u);
  // Compares the start only, up to the kind of error, and leaves the detail after it open.
  EXPECT_EQ(
      warnings[0].rfind(fmt::format("could not open workspace key {} of team {}: crypto error: ", first, team), 0), 0u)
      << warnings[0];
}

// A second admin addresses a copy to the first that does not open: the first admin's maintenance
// still gives a new member every other version, and reports the bad copy once per pass.
TEST(Keys, ACopyThatDoesNotOpenStopsNoOtherCopy) {
  LogCapture logs;
  Device a("keys-bad-a"), b("keys-bad-b"), c("keys-bad-c");
  std::string team = a.found_team();
  a.add_member(team, b, "ADMIN");
  maintain(a, team);
  exchange(a, b, team);
  // B is an admin, so a accepts this row from the log; the assertion after the exchange confirms
  // that it arrived.
  b.exec(
      "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at)"
      " VALUES (?, 12345, ?, zeroblob(80), ?, 1)",
      team, a.user(), b.user());
  b.flush();
  exchange(b, a, team);
  ASSERT_TRUE(holders(a, team, 12345).contains(a.user()));
  a.add_member(team, c, "READER");
  // The first pass hands c its copies. The second shows that the bad copy is reported again, once,
  // and still stops nothing.
  for (int pass = 0; pass < 2; ++pass) {
    logs.clear();
    maintain(a, team);
    EXPECT_TRUE(holders(a, team, current_version(a, team)).contains(c.user()));
    // A cannot open version 12345, so it has no key to wrap for c.
    EXPECT_FALSE(holders(a, team, 12345).contains(c.user()));
    auto warnings = logs.texts(log::kMembership);
    EXPECT_EQ(
        std::count_if(warnings.begin(), warnings.end(),
                      [](const std::string& w) { return w.rfind("could not open workspace key 12345 ", 0) == 0; }),
        1)
        << pass;
  }
}

TEST(Keys, AFlushAndAnApplyNeitherInterleaveNorDeadlock) {
  Device a("keys-concurrent-a"), b("keys-concurrent-b");
  std::string team = a.found_team();
  a.add_member(team, b, "EDITOR");
  for (int i = 0; i < 40; ++i) a.insert_connection(team, "c" + std::to_string(i));
  a.flush();
  // One fixed list of operations, applied again in each round, so the later rounds also test that
  // a repeat changes nothing.
  auto ops = a.log_of(team);
  for (int round = 0; round < 5; ++round) {
    // Names differ between rounds: round 2 uses local200 to local219.
    for (int i = 0; i < 20; ++i) b.insert_connection(b.personal, "local" + std::to_string(round * 100 + i));
    // Apply and flush run on threads of their own against the same database of b.
    auto apply = std::async(std::launch::async, [&] { return b.apply(ops); });
    auto flush = std::async(std::launch::async, [&] { return b.flush(); });
    // A bounded wait reports a stall as a failed assertion.
    ASSERT_EQ(apply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(flush.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Calling get passes on an exception thrown in the worker thread.
    apply.get();
    flush.get();
    EXPECT_EQ(b.count("oplog_outbox"), 0);
    // A null source_node marks operations written on this device. The count must grow by exactly
    // 20 per round, with none lost or signed twice.
    EXPECT_EQ(*b.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE source_node IS NULL AND team_id = ?",
                                      b.personal),
              20 * (round + 1));
  }
  // Five applications of the same 40 inserts leave 40 connections.
  EXPECT_EQ(*b.scalar<std::int64_t>("SELECT COUNT(*) FROM connections WHERE team_id = ?", team), 40);
}

TEST(Keys, RotateTeamKeyCommand) {
  Device a("keys-command-a"), b("keys-command-b");
  std::string team = a.found_team();
  a.add_member(team, b, "EDITOR");
  exchange(a, b, team);
  NullShell shell;
  // Builds a fresh state and dispatcher for each call, on the device's own database and vault, so
  // both devices can run the command and its effects remain in their tables.
  auto run = [&](Device& d, const std::string& id) {
    AppState state;
    state.db = d.db.pool;
    state.vault = d.vault;
    Dispatcher dispatcher{state, shell};
    register_team_commands(dispatcher);
    return call(dispatcher, "rotate_team_key", Json{{"teamId", id}});
  };
  auto editor = run(b, team);
  EXPECT_FALSE(editor.ok);
  EXPECT_EQ(editor.text, "Only a team's admins can do that");
  // The refusal comes before any key is written.
  EXPECT_EQ(versions(b, team).size(), 1u);
  auto personal = run(a, a.personal);
  EXPECT_FALSE(personal.ok);
  EXPECT_EQ(personal.text, "The Personal workspace's key can't be rotated");

  auto admin = run(a, team);
  EXPECT_TRUE(admin.ok) << admin.text;
  // Success carries no data, so the reply text is JSON null.
  EXPECT_EQ(admin.text, "null");
  EXPECT_EQ(versions(a, team).size(), 2u);
  EXPECT_EQ(holders(a, team, current_version(a, team)), (std::set<std::string>{a.user(), b.user()}));
  // The new copies are already signed into the log when the command returns; no later flush is
  // needed.
  EXPECT_EQ(a.count("oplog_outbox"), 0);
}

}  // namespace
}  // namespace sc_test
