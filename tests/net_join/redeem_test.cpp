// The inviting device's answers to joinTeam requests, against its real database and keys.
#include <future>
#include <set>

#include <boost/asio/steady_timer.hpp>

#include "core/seams.hpp"
#include "join_fixture.hpp"
#include "membership/keys.hpp"
#include "net/join/redeem.hpp"
#include "net/server/sync_server.hpp"

using namespace spindlecrest;
using namespace sc_test;

namespace {

// Hands joinTeam requests straight to handle_request with a certificate made by the test, so a
// redemption runs with no connection between devices. Invites are inserted by SQL, which lets a
// test pick expiry, revocation and team freely. The reply is flattened to one string, and writes()
// gives a text snapshot to compare before and after a request. The Device base is built first, so
// its commands are registered by the time team_id creates the team.
struct Inviter : Device {
  std::string team_id = team();

  // Every invite made here shares kSecret, and the row holds only its hash. The default expiry is
  // worked out afresh at each call, one hour (3,600,000 ms) ahead. An empty team means the
  // fixture's own.
  std::string invite(const std::string& role = "EDITOR", std::int64_t expires = now_ms() + 3'600'000,
                     bool revoked = false, const std::string& team = "") {
    const std::string id = new_ulid_string();
    const auto hash = membership::invite_secret_hash(kSecret);
    block_on(host.pool().execute(
        "INSERT INTO team_invites (id, team_id, role, secret_hash, created_at, expires_at, revoked)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, team.empty() ? team_id : team, role, db::Blob(hash.begin(), hash.end()), now_ms(), expires, revoked));
    return id;
  }

  net::Response request(const net::VerifiedCert& who, const std::string& invite_id, const std::string& secret = kSecret,
                        const std::string& team = "") {
    const net::Request r = net::request::JoinTeam{team.empty() ? team_id : team, invite_id, secret};
    return block_on(net::handle_request(r, *host.node().handler, who));
  }
  // A Joined answer counts as "joined" only when it names the fixture's team. An error becomes its
  // code name and message, as in "forbidden: This invite was already used. Ask for a new one." A
  // reply of any other kind makes std::get throw, which fails the test.
  std::string redeem(const net::VerifiedCert& who, const std::string& invite_id, const std::string& secret = kSecret,
                     const std::string& team = "") {
    auto answer = request(who, invite_id, secret, team);
    if (auto* j = std::get_if<net::response::Joined>(&answer)) return j->team_id == team_id ? "joined" : "other";
    auto& e = std::get<net::response::Error>(answer);
    return std::string(net::error_code_name(e.code)) + ": " + e.message;
  }

  // What a redemption writes, as text.
  std::string writes() {
    // Rows are sorted so that equal contents give equal text, and an unused invite shows "-". The
    // tables are read across all teams, and the operation count at the end also catches logged
    // writes to tables not listed here.
    std::string out;
    for (const auto& row : block_on(host.pool().query(
             "SELECT user_id, role, is_deleted, hex(ed25519_pubkey) FROM team_members ORDER BY user_id"))) {
      out += row.get<std::string>(0) + " " + row.get<std::string>(1) + " " + std::to_string(row.get<std::int64_t>(2)) +
             " " + row.get<std::string>(3) + "\n";
    }
    out += "keys " + std::to_string(host.count("SELECT count(*) FROM team_keys")) + "\n";
    for (const auto& row : block_on(host.pool().query("SELECT id, used_by FROM team_invites ORDER BY id"))) {
      out += row.get<std::string>(0) + " " + row.get<std::optional<std::string>>(1).value_or("-") + "\n";
    }
    out += "ops " + std::to_string(host.count("SELECT count(*) FROM operations_log"));
    return out;
  }
  std::optional<std::string> role_of(const std::string& user) {
    return host.scalar<std::string>(
        "SELECT role FROM team_members WHERE team_id = ? AND user_id = ? AND is_deleted = 0", team_id, user);
  }
  std::int64_t keys_of(const std::string& user) {
    return host
        .scalar<std::int64_t>("SELECT count(*) FROM team_keys WHERE team_id = ? AND recipient_user_id = ?", team_id,
                              user)
        .value_or(-1);
  }
  void remove(const std::string& user) {
    // Marks the user removed in every team they belong to. The statement leaves their team_keys
    // rows and used invites alone, so a test can look at a removed member whose old invite is
    // still marked used.
    block_on(host.pool().execute("UPDATE team_members SET is_deleted = 1, updated_at = 5 WHERE user_id = ?", user));
  }
};

const std::string kForbidden = "forbidden: ";

}  // namespace

TEST(Redeem, AdmitsOnceWithTheInvitesRoleAndEveryKeyVersion) {
  Inviter a;
  // Rotating before the invite gives the team two key versions, so handing the joiner only the
  // newest one would fail the count below.
  block_on(membership::rotate_workspace_key(a.host.pool(), *a.host.state.vault, a.team_id));
  const auto versions = a.keys_of(a.host.user());
  ASSERT_EQ(versions, 2);
  auto j = new_user();
  auto invite = a.invite("EDITOR");
  const int events = a.host.data_events;
  // The stored hash was made from the lower-case secret, so this passes only if the case of the
  // hex digits doesn't matter.
  EXPECT_EQ(a.redeem(cert_of(j, "Jo"), invite, "00112233445566778899AABBCCDDEEFF"), "joined");
  EXPECT_EQ(a.role_of(j.user_id), "EDITOR");
  EXPECT_EQ(a.keys_of(j.user_id), versions);
  EXPECT_EQ(a.host.scalar<std::string>("SELECT used_by_name FROM team_invites WHERE id = ?", invite), "Jo");
  EXPECT_GT(a.host.count("SELECT count(*) FROM operations_log WHERE target_table = 'team_members'"), 1);
  EXPECT_EQ(a.host.count("SELECT count(*) FROM users WHERE user_id = ?", j.user_id), 1);
  EXPECT_GT(a.host.data_events, events);

  // The same user again: joined, nothing written, data-changed still raised.
  const auto before = a.writes();
  // Read again because the first redemption already raised the counter.
  const int again = a.host.data_events;
  EXPECT_EQ(a.redeem(cert_of(j, "Jo"), invite), "joined");
  EXPECT_EQ(a.writes(), before);
  EXPECT_GT(a.host.data_events, again);
}

TEST(Redeem, RefusalsWriteNothing) {
  Inviter a;
  auto member = new_user();
  auto first = a.invite();
  ASSERT_EQ(a.redeem(cert_of(member), first), "joined");
  auto removed = new_user();
  auto removed_invite = a.invite();
  ASSERT_EQ(a.redeem(cert_of(removed), removed_invite), "joined");
  // The removal has to follow the redemption: the invite must be used by someone who is no longer
  // a member. Presenting a fresh invite instead would bring them back.
  a.remove(removed.user_id);
  // The request for this invite still names the fixture's team, so the id exists but belongs
  // elsewhere.
  auto other_team = a.team("Other");
  auto other_invite = a.invite("EDITOR", now_ms() + 3'600'000, false, other_team);

  auto stranger = new_user();
  // Same user id as the live member, but newly generated keys.
  auto impostor = generate_identity(member.user_id, new_ulid_string());
  auto bad_keys = cert_of(stranger);
  // Only the encryption key is spoiled, cut to two bytes; the signing key stays well formed.
  bad_keys.cert.encryption_key = "00ff";
  const auto own = cert_of(*a.host.state.vault->vault_identity());

  struct Case {
    std::string name;
    net::VerifiedCert who;
    std::string invite;
    std::string secret;
    std::string expected;
  };
  // The invites are all created while this list is built, before the first snapshot, so they don't
  // show up as writes. Unknown id, another team's invite, wrong secret and short secret share one
  // message, so the reply doesn't tell which part was wrong. "Expired now" expires at the moment
  // the list is built, so an expiry equal to the current time must already count as past.
  const std::vector<Case> cases = {
      {"own device", own, a.invite(), kSecret, "That device is already yours: pair it instead of inviting it"},
      {"unknown id", cert_of(stranger), "NO-SUCH", kSecret, kInvalid},
      {"another workspace's invite", cert_of(stranger), other_invite, kSecret, kInvalid},
      {"wrong secret", cert_of(stranger), a.invite(), "00112233445566778899aabbccddeefe", kInvalid},
      {"short secret", cert_of(stranger), a.invite(), "0011", kInvalid},
      {"used by another", cert_of(stranger), first, kSecret, kUsed},
      {"used by a removed member", cert_of(removed), removed_invite, kSecret, kUsed},
      {"revoked", cert_of(stranger), a.invite("EDITOR", now_ms() + 3'600'000, true), kSecret,
       "This invite was revoked. Ask for a new one."},
      {"expired now", cert_of(stranger), a.invite("EDITOR", now_ms()), kSecret,
       "This invite expired. Ask for a new one."},
      {"malformed keys", bad_keys, a.invite(), kSecret, "Your device's keys are malformed."},
      {"known user, other key", cert_of(impostor), a.invite(), kSecret,
       "This team knows your user with a different key."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a stray write is reported under the case that made it.
    const auto before = a.writes();
    EXPECT_EQ(a.redeem(c.who, c.invite, c.secret), kForbidden + c.expected);
    EXPECT_EQ(a.writes(), before);
  }

  // A used invite stays used for another user even once revoked and expired.
  block_on(a.host.pool().execute("UPDATE team_invites SET revoked = 1, expires_at = 1 WHERE id = ?", first));
  EXPECT_EQ(a.redeem(cert_of(stranger), first), kForbidden + kUsed);

  // An inviter who is no longer an admin.
  block_on(a.host.pool().execute("UPDATE team_members SET role = 'EDITOR' WHERE user_id = ?", a.host.user()));
  // The invite is fresh and valid, and inserting it by SQL checks no role, so only the inviter's
  // own standing can refuse it. This comes last because the inviter stays an EDITOR from here on.
  EXPECT_EQ(a.redeem(cert_of(stranger), a.invite()),
            kForbidden + "The person who invited you can't add members to this team any more.");
}

TEST(Redeem, RemovedMembersComeBackAndLiveMembersKeepTheirRole) {
  Inviter a;
  auto j = new_user();
  ASSERT_EQ(a.redeem(cert_of(j), a.invite("ADMIN")), "joined");
  const auto stored_key =
      a.host.scalar<std::string>("SELECT hex(ed25519_pubkey) FROM team_members WHERE user_id = ?", j.user_id);

  auto second = a.invite("READER");
  EXPECT_EQ(a.redeem(cert_of(j), second), "joined");
  EXPECT_EQ(a.role_of(j.user_id), "ADMIN");
  // The second invite is used up even though it changes nothing for the member: an ADMIN showing a
  // READER invite stays ADMIN.
  EXPECT_EQ(a.host.scalar<std::string>("SELECT used_by FROM team_invites WHERE id = ?", second), j.user_id);

  a.remove(j.user_id);
  EXPECT_EQ(a.redeem(cert_of(j, "Back"), a.invite("READER")), "joined");
  // Coming back after removal is different from showing an invite as a live member: the role now
  // comes from the new invite, ADMIN to READER, and the name from the new certificate.
  EXPECT_EQ(a.role_of(j.user_id), "READER");
  EXPECT_EQ(a.host.scalar<std::string>("SELECT display_name FROM team_members WHERE user_id = ?", j.user_id), "Back");
  EXPECT_EQ(a.host.scalar<std::string>("SELECT hex(ed25519_pubkey) FROM team_members WHERE user_id = ?", j.user_id),
            stored_key);
}

TEST(Redeem, AFailedUserLookupEndsTheRedemption) {
  Inviter a;
  auto j = new_user();
  auto invite = a.invite();
  const auto before = a.writes();
  const auto fault = AppError::db("disk I/O error");
  {
    // The hook lasts only for this block, so the redemption at the end runs without the fault. It
    // succeeds with the same invite, which shows that the failure didn't use it up.
    seams::Hook hook(seams::redeem_user_lookup, [&] { throw fault; });
    // The whole response is compared, so this calls request and not redeem.
    auto answer = a.request(cert_of(j), invite);
    EXPECT_EQ(answer, net::error_response(net::ErrorCode::Internal, fault.display()));
  }
  EXPECT_EQ(a.writes(), before);
  EXPECT_EQ(a.redeem(cert_of(j), invite), "joined");
}

TEST(Redeem, TwoUsersAtOnceOneWins) {
  Inviter a;
  std::atomic<int> arrived{0};
  {
    std::lock_guard lock(seams::seam_mutex());
    // A meeting point that holds the first redemption until the second gets here. The first makes
    // the count 1, odd, and waits; the second makes it 2, and both go on. The next round starts
    // from 2, so parity works without a reset as long as both redemptions of a round arrive. The
    // wait ends after 2500 turns of 2 ms, about five seconds, so a missing partner can't hang the
    // test. Waiting on a timer leaves the executor's thread free for the other redemption.
    seams::redeem_before_writes = [&arrived]() -> Task<void> {
      ++arrived;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 2500 && arrived.load() % 2 != 0; ++i) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
  }
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto invite = a.invite();
    auto x = new_user();
    auto y = new_user();
    auto fx = std::async(std::launch::async, [&] { return a.redeem(cert_of(x), invite); });
    auto fy = std::async(std::launch::async, [&] { return a.redeem(cert_of(y), invite); });
    // A set ignores which of the two won, and two equal answers collapse into one element, so a
    // double win or a double refusal fails the comparison.
    std::set<std::string> answers{fx.get(), fy.get()};
    EXPECT_EQ(answers, (std::set<std::string>{"joined", kForbidden + kUsed}));
    // The winner is read from the database and not from the answers. If neither was added, y is
    // taken as the winner and the role check below fails.
    const bool x_won = a.role_of(x.user_id).has_value();
    const auto& winner = x_won ? x : y;
    const auto& loser = x_won ? y : x;
    EXPECT_TRUE(a.role_of(winner.user_id));
    EXPECT_FALSE(a.role_of(loser.user_id));
    // One key, because this team's key was never rotated.
    EXPECT_EQ(a.keys_of(winner.user_id), 1);
    EXPECT_EQ(a.keys_of(loser.user_id), 0);
  }
  std::lock_guard lock(seams::seam_mutex());
  // The hook refers to the local counter, so it must be gone before the test returns. Both futures
  // of the last round have finished by now, so no redemption is still waiting inside it.
  seams::redeem_before_writes = nullptr;
}
