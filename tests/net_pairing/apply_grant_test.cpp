// Applying a grant on a device with records of its own: the refusals that change nothing, each
// fault point before and after the commit, and signing while the identity switches.
#include <gtest/gtest.h>

#include <thread>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/seams.hpp"
#include "credentials/credential_store.hpp"
#include "net/pairing/grant.hpp"
#include "oplog/flush.hpp"
#include "records/connections.hpp"
#include "security/pairing_grant.hpp"
#include "support/pairing_host.hpp"

using namespace spindlecrest;
using namespace sc_test;

namespace {

// Applies one host's pairing grant on another and checks what the receiver is afterwards:
// unchanged, switched to the new identity, or locked. grant_of builds, seals and opens a grant
// under one set of keys, so no connection between the hosts is needed. apply_error turns the
// outcome into text, and Snapshot reduces a device to values that can be compared before and
// after. The later tests make a chosen step throw, or let a second thread write while the identity
// switches.
net::Grant grant_of(Host& a) {
  net::PairingKeys keys;
  auto text = block_on(net::build_grant(a.pool(), *a.state.vault));
  return net::open_grant(keys, net::seal_grant(keys, std::move(text)));
}

// Success is returned as the text "applied", so refusals and successes fit the same comparison. No
// password and an empty password are different inputs: the first passes nullopt, the second an
// empty secret. Exceptions other than AppError are not caught and fail the test.
std::string apply_error(Host& b, const net::Grant& g, bool keep = true, std::optional<std::string> password = {}) {
  std::optional<SecretString> secret;
  if (password) secret = SecretString(*password);
  try {
    block_on(apply_grant(b.state, g, "peer", keep, std::move(secret)));
  } catch (const AppError& e) {
    return e.display();
  }
  return "applied";
}

void add_connection(Host& h, const std::string& name) {
  ConnectionInput in;
  in.name = name;
  in.host = "h.example";
  block_on(insert_connection(h.pool(), std::move(in)));
  // Signs the new record at once, so it is in operations_log and no longer waiting in the outbox
  // when a test takes its counts.
  block_on(oplog::flush(h.pool(), *h.state.vault));
}

std::string add_credential(Host& h) {
  CredentialInput in;
  in.name = "login";
  in.password = SecretString("pw");
  auto id = block_on(insert_credential(h.pool(), *h.state.vault, in)).id;
  block_on(oplog::flush(h.pool(), *h.state.vault));
  return id;
}

// Who this device is, as its settings, vault and records say.
struct Snapshot {
  std::string setting_user, vault_user, personal;
  std::int64_t connections = 0, users = 0, outbox = 0;
  // The defaulted comparison covers each field, so one added later takes part without more code.
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(Host& h) {
  Snapshot s;
  s.setting_user = h.scalar<std::string>("SELECT value FROM app_settings WHERE key = 'identity.user_id'").value_or("");
  // The user is asked for only while the vault is unlocked; the word "locked" takes its place
  // otherwise, and the fault test compares against it.
  s.vault_user = h.state.vault->vault_is_unlocked() ? h.user() : "locked";
  s.personal = h.personal();
  // Counts within the current Personal workspace, so after a switch of identity the number refers
  // to the new workspace.
  s.connections = h.count("SELECT COUNT(*) FROM connections WHERE team_id = ?", s.personal);
  s.users = h.count("SELECT COUNT(*) FROM users");
  s.outbox = h.count("SELECT COUNT(*) FROM oplog_outbox");
  return s;
}

}  // namespace

TEST(ApplyGrant, RefusalsChangeNothing) {
  Host a;
  Host b;
  add_connection(b, "mine");
  // Taken once for the whole loop: damage done by one refused grant would also show in the cases
  // after it.
  const auto before = snapshot(b);
  const auto good = grant_of(a);

  // Each edit starts from a newly built grant, so a case differs from a good one in a single
  // respect.
  auto changed = [&](auto edit) {
    net::Grant g = grant_of(a);
    edit(g);
    return g;
  };
  // Only the letter case differs from the real key, and that must be enough for a refusal.
  std::string upper_key = good.signing_key;
  for (auto& ch : upper_key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    net::Grant grant;
    std::string error;
  } cases[] = {
      {grant_of(b), "This device already uses that identity"},
      {changed([](net::Grant& g) { g.secret = SecretString(g.secret.str().substr(2)); }),
       "crypto error: The pairing grant's key is malformed"},
      {changed([](net::Grant& g) { g.secret = SecretString(g.secret.str() + "00"); }),
       "crypto error: The pairing grant's key is malformed"},
      {changed([&](net::Grant& g) { g.signing_key = upper_key; }),
       "crypto error: The pairing grant's key doesn't match its identity"},
      {changed([](net::Grant& g) { g.user_id = "../identity"; }),
       "crypto error: The pairing grant's identity is malformed"},
      {changed([](net::Grant& g) { g.team_keys.clear(); }),
       "crypto error: The pairing grant has no key for its Personal workspace"},
      {changed([](net::Grant& g) { g.team_keys[0].wrapped_key = "zz"; }), "crypto error: malformed workspace key"},
      {changed([](net::Grant& g) { g.team_ops.clear(); }),
       "The other device's workspace didn't arrive (0 operations refused)"},
      {changed([](net::Grant& g) {
         // With each signature replaced, each operation is refused, so the count in the message
         // equals the size of team_ops. It is read from the unedited grant of the same host.
         for (auto& op : g.team_ops) op.signature = std::string(128, '0');
       }),
       "The other device's workspace didn't arrive (" + std::to_string(good.team_ops.size()) + " operations refused)"},
      {changed([](net::Grant& g) {
         // One foreign operation among otherwise good ones refuses the whole grant instead of
         // being skipped.
         auto foreign = g.team_ops.front();
         foreign.team_id = "01J0OTHER.0123456789abcdef0123456789abcdef";
         g.team_ops.push_back(foreign);
       }),
       "The pairing grant holds operations of another workspace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_error(b, c.grant), c.error);
    EXPECT_EQ(snapshot(b), before) << c.error;
  }

  // Added after the loop because a live shared workspace is itself a reason to refuse, and would
  // put its own error in play for the cases above.
  block_on(b.pool().execute(
      "INSERT INTO teams (team_id, name, key_version, created_by, created_at, updated_at, is_personal, is_deleted)"
      " VALUES ('shared', 'T', 1, 'x', 1, 1, 0, 0)"));
  EXPECT_EQ(apply_error(b, good), "This device belongs to a team workspace, so it can't be paired");
  block_on(b.pool().execute("UPDATE teams SET is_deleted = 1 WHERE team_id = 'shared'"));
  EXPECT_EQ(apply_error(b, good), "applied") << "a deleted shared workspace does not count";
}

TEST(ApplyGrant, PasswordStorageAsksForTheMasterPassword) {
  Host a;
  Host b(KeyStorage::Password);
  const auto g = grant_of(a);
  EXPECT_EQ(apply_error(b, g, true, ""), "Enter this device's master password to pair it");
  EXPECT_EQ(apply_error(b, g, true, "not the password"), "Wrong master password");
  // After both refusals the vault is still open under the user named in the settings.
  EXPECT_EQ(b.user(), b.scalar<std::string>("SELECT value FROM app_settings WHERE key = 'identity.user_id'"));
  Host c;
  EXPECT_EQ(apply_error(c, g, true, "ignored with the keychain"), "applied");
}

TEST(ApplyGrant, KeptAndDroppedRecords) {
  Host a;
  add_connection(a, "theirs");
  // Pairing replaces the receiver's identity, so each round needs a new b, while a can give its
  // grant twice.
  for (bool keep : {true, false}) {
    Host b;
    add_connection(b, "mine");
    const auto readable = add_credential(b);
    const auto lost = add_credential(b);
    // Leaves a secret that can't be decrypted. With keep, the record still counts among the 2
    // credentials but adds 1 to secretsLost, and its secret becomes NULL.
    block_on(b.pool().execute("UPDATE credentials SET encrypted_secret = x'0100000001' WHERE id = ?", lost));
    // Read before pairing, since afterwards personal() names the new workspace and the old id
    // could no longer be looked up.
    const auto old_personal = b.personal();
    auto result = block_on(apply_grant(b.state, grant_of(a), "peer", keep, std::nullopt));
    if (keep) {
      EXPECT_EQ(pair_result_json(result).dump(),
                R"({"displayName":"Me","connections":1,"credentials":2,"secretsLost":1})");
      EXPECT_EQ(b.count("SELECT COUNT(*) FROM credentials WHERE id = ? AND encrypted_secret IS NULL", lost), 1);
      // Signed again without a secret, as other devices must store it.
      auto requeued = b.scalar<std::string>(
          "SELECT payload_json FROM operations_log WHERE target_table = 'credentials' AND record_id = ?", lost);
      ASSERT_TRUE(requeued);
      EXPECT_TRUE(Json::parse(*requeued).at("encrypted_secret").is_null()) << *requeued;
      auto secret = block_on(load_credential_secret(b.pool(), *b.state.vault, readable));
      EXPECT_EQ(secret.password ? secret.password->str() : "", "pw");
      EXPECT_EQ(b.count("SELECT COUNT(*) FROM operations_log WHERE target_table = 'connections'"), 1)
          << "the kept records signed again by the new identity";
    } else {
      EXPECT_EQ(pair_result_json(result).dump(),
                R"({"displayName":"Me","connections":0,"credentials":0,"secretsLost":0})");
      // Zero also means that a's own connection "theirs" didn't come along: applying a grant
      // doesn't bring the giver's connections.
      EXPECT_EQ(b.count("SELECT COUNT(*) FROM connections"), 0);
      EXPECT_EQ(b.count("SELECT COUNT(*) FROM credentials"), 0);
    }
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM teams WHERE team_id = ?", old_personal), 0);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM operations_log WHERE team_id = ?", old_personal), 0);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM operations_log WHERE author_user_id <> ?", a.user()), 0);
  }
}

TEST(ApplyGrant, FaultPointsLeaveTheDeviceOldNewOrLocked) {
  Host a;
  // Old means that nothing changed, New that pairing succeeds in spite of the error, and Locked
  // that the new identity is stored but the vault couldn't open it. The steps below run in that
  // order, from 13 up to 30.
  enum class After { Old, New, Locked };
  struct Case {
    int step;
    After after;
  } cases[] = {{13, After::Old}, {14, After::Old}, {20, After::Old},
               {27, After::New}, {29, After::New}, {30, After::Locked}};
  for (const auto& c : cases) {
    Host b;
    add_connection(b, "mine");
    const auto old = snapshot(b);
    const auto old_user = b.user();
    {
      // The mutex covers just the assignment of the shared hook; the inner block releases it
      // before the grant is applied.
      std::lock_guard lock(seams::seam_mutex());
      // The step is copied into the hook, which lives outside this loop. Earlier and later steps
      // pass through untouched.
      seams::pairing_grant_step = [step = c.step](int at) {
        if (at == step) throw AppError::io("injected");
      };
    }
    auto error = apply_error(b, grant_of(a));
    {
      std::lock_guard lock(seams::seam_mutex());
      // Removed before the checks, so neither they nor the next case run with the injected error.
      seams::pairing_grant_step = nullptr;
    }
    const auto now = snapshot(b);
    switch (c.after) {
      case After::Old:
        EXPECT_EQ(error, "io error: injected") << c.step;
        EXPECT_EQ(now, old) << c.step;
        EXPECT_TRUE(security_status(b.state).is_unlocked());
        break;
      case After::New:
        EXPECT_EQ(error, "applied") << c.step;
        EXPECT_EQ(now.vault_user, a.user()) << c.step;
        EXPECT_EQ(now.setting_user, a.user());
        EXPECT_TRUE(security_status(b.state).is_unlocked());
        break;
      case After::Locked:
        EXPECT_EQ(error,
                  "Pairing finished, but this device couldn't switch to the new identity: io error: injected. "
                  "Restart the app.");
        EXPECT_EQ(now.vault_user, "locked");
        EXPECT_EQ(now.setting_user, a.user());
        EXPECT_EQ(security_status(b.state).state, IdentityStatus::State::Error);
        EXPECT_EQ(security_status(b.state).message, error);
        break;
    }
    // Holds for all three outcomes: the old user must not have signed anything outside its own old
    // Personal workspace.
    EXPECT_EQ(b.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE author_user_id = ? AND team_id <> ?",
                                     old_user, old.personal),
              0);
  }
}

TEST(ApplyGrant, SigningDuringTheSwitchWritesNothingAsTheOldUser) {
  Host a;
  Host b;
  add_connection(b, "mine");
  const auto old_user = b.user();
  std::atomic<bool> running{true};
  std::atomic<int> written{0};
  std::thread writer([&] {
    // The limit ends the thread even if the flag were never cleared.
    for (int i = 0; i < 5000 && running; ++i) {
      try {
        // A write may fail while the identity switches, so that error is ignored. The counter
        // below therefore counts attempts, not stored records, and keeps moving through the
        // switch.
        add_connection(b, "w" + std::to_string(i));
      } catch (const AppError&) {
      }
      ++written;
    }
  });
  auto wait_for_writes = [&](int n) {
    // Gives up after 2000 waits of 5 ms, about ten seconds, so a stuck writer can't hang the test
    // here.
    for (int i = 0; i < 2000 && written < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // Three attempts before the pairing and three after it make sure the writer is active on both
  // sides of the switch.
  wait_for_writes(3);
  auto error = apply_error(b, grant_of(a));
  wait_for_writes(written + 3);
  running = false;
  writer.join();
  // Flushed after the join, because a writer still running could refill the outbox and break the
  // last count.
  block_on(oplog::flush(b.pool(), *b.state.vault));
  EXPECT_EQ(error, "applied");
  // This covers the whole log, including what the old user signed before the switch: kept records
  // must be signed again by the new one.
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM operations_log WHERE author_user_id = ?", old_user), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM oplog_outbox"), 0);
}
