// ssh_open to connected against the sshd fixture: host keys, banner, every way to authenticate,
// jump hosts and closing.
#include "ssh_session/session_fixture.hpp"

#include <signal.h>

#include <regex>
#include <sstream>

#include "ssh/known_hosts.hpp"
#include "ssh/sftp/client.hpp"
#include "ssh/sftp/session_sftp.hpp"
#include "support/eventually.hpp"

namespace sc_test {
namespace {

using OpenTest = SessionFixture;

std::string label(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST_F(OpenTest, FirstContactAsksThenTypedPasswordIsRetriedSavedAndReused) {
  auto conn = connection("127.0.0.1", sshd->port);
  auto s = open(conn);
  EXPECT_EQ(s.channel->next("status")["message"], "Connecting to " + label(sshd->port) + "\u2026");
  auto question = s.channel->next("hostKey");
  EXPECT_EQ(question["host"], "127.0.0.1");
  EXPECT_EQ(question["port"], sshd->port);
  EXPECT_EQ(question["keyType"], "ssh-ed25519");
  EXPECT_EQ(question["fingerprint"], sshd->host_fingerprint());
  EXPECT_EQ(question["knownFingerprints"], Json::array());
  EXPECT_TRUE(reply(s.id, "yes").ok);

  EXPECT_EQ(s.channel->next("status")["message"], "Authenticating as root\u2026");
  EXPECT_EQ(s.channel->next("banner")["message"], sshd->file("banner"));
  auto ask = s.channel->next("prompt");
  EXPECT_EQ(ask, Json({{"type", "prompt"},
                       {"message", "root@127.0.0.1's password:"},
                       {"echo", false},
                       {"saveLabel", "Save password to the vault"}}));
  reply(s.id, "wrong", true);
  EXPECT_EQ(s.channel->next("status")["message"], "Permission denied, please try again.");
  s.channel->next("prompt");
  reply(s.id, sshd->file("password"), true);
  EXPECT_EQ(s.channel->next("status")["message"], "Saved the password to the vault as \"root@127.0.0.1\".");
  EXPECT_FALSE(s.channel->next("connected").is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts WHERE is_deleted = 0 AND host = '127.0.0.1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections c JOIN credentials k ON k.id = c.credential_id "
                  "WHERE k.name = 'root@127.0.0.1' AND c.id = '" +
                  conn + "'"),
            1);
  // Both writes became signed operations.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog_outbox"), 0);

  EXPECT_TRUE(call(dispatcher, "ssh_write", {{"sessionId", s.id}, {"data", "echo $((6*7))\n"}}).ok);
  EXPECT_TRUE(s.channel->output_has("42"));
  EXPECT_TRUE(call(dispatcher, "ssh_close", {{"sessionId", s.id}}).ok);
  auto closed = s.channel->next("closed");
  EXPECT_EQ(closed["error"], nullptr);

  // The next open asks nothing.
  auto again = open(conn);
  EXPECT_FALSE(again.channel->next("connected").is_null());
  EXPECT_TRUE(again.channel->all("hostKey").empty());
  EXPECT_TRUE(again.channel->all("prompt").empty());
}

TEST_F(OpenTest, ChangedKeyCarriesTheOldFingerprintsAndOnlyAPresentValueTrusts) {
  struct Case {
    Json value;
    bool trusted;
  };
  for (const auto& c : {Case{nullptr, false}, Case{"", true}}) {
    block_on(d.db().execute("DELETE FROM known_hosts"));
    block_on(d.db().execute(
        "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at) "
        "VALUES (?, ?, '127.0.0.1', ?, 'ssh-ed25519', 'ssh-ed25519 AAAAold', 'SHA256:old', 1, 1)",
        new_ulid_string(), personal, sshd->port));
    auto key = sshd->file("user_key");
    auto conn = connection("box", sshd->port, "root", credential("k", CredType::Key, std::nullopt, key));
    auto s = open(conn);
    auto question = s.channel->next("hostKey");
    EXPECT_EQ(question["knownFingerprints"], Json::array({"SHA256:old"}));
    reply(s.id, c.value);
    if (c.trusted) {
      EXPECT_FALSE(s.channel->next("connected").is_null());
      EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts WHERE is_deleted = 1 AND fingerprint = 'SHA256:old'"), 1);
      EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts WHERE is_deleted = 0 AND fingerprint = '" +
                      sshd->host_fingerprint() + "'"),
                1);
    } else {
      EXPECT_EQ(s.channel->next("closed")["error"], "Host key not trusted; connection cancelled");
      EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts WHERE is_deleted = 0"), 1);
    }
  }
}

TEST_F(OpenTest, CertifiedHostUnderATrustedAuthorityMeetsItsPlainKeyAndClosingMidQuestionStoresNothing) {
  block_on(add_cert_authority(*state.db, std::nullopt, sshd->file("ca.pub"), "127.0.0.1"));
  auto s = open(connection("127.0.0.1", sshd->port));
  auto question = s.channel->next("hostKey");
  EXPECT_EQ(question["keyType"], "ssh-ed25519");
  EXPECT_EQ(question["fingerprint"], sshd->host_fingerprint());
  EXPECT_TRUE(call(dispatcher, "ssh_close", {{"sessionId", s.id}}).ok);
  EXPECT_TRUE(call(dispatcher, "ssh_close", {{"sessionId", s.id}}).ok);
  EXPECT_EQ(reply(s.id, "yes").text, "session not found");
  EXPECT_TRUE(s.channel->next("closed", std::chrono::milliseconds(1500)).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_hosts WHERE is_cert_authority = 0"), 0);
}

// Trusts the host key once so that the cases below start at authentication.
void trust_host(SessionFixture& f, std::uint16_t port) {
  auto s = f.open(f.connection("trust", port, "nobody"));
  s.channel->next("hostKey");
  f.reply(s.id, "yes");
  // The key is stored before authentication starts.
  s.channel->next("status");
  close_session(*f.state.sessions, s.id);
}

TEST_F(OpenTest, EncryptedKeyAsksForItsPassphraseAtOnceAndSavesIt) {
  trust_host(*this, sshd->port);
  auto cred = credential("enc", CredType::Key, std::nullopt, sshd->file("enc_key"));
  auto s = open(connection("box", sshd->port, "root", cred));
  auto ask = s.channel->next("prompt");
  EXPECT_EQ(ask["message"], "Passphrase for key \"enc\":");
  EXPECT_EQ(ask["saveLabel"], "Save passphrase to \"enc\"");
  reply(s.id, "not it");
  EXPECT_EQ(s.channel->next("prompt")["message"], "Passphrase for key \"enc\":");
  reply(s.id, sshd->file("enc_key.passphrase"), true);
  EXPECT_FALSE(s.channel->next("connected").is_null());
  auto statuses = s.channel->statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "The stored passphrase is incorrect."), 0);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Incorrect passphrase, please try again."), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Saved the passphrase to \"enc\"."), 1);
  EXPECT_TRUE(block_on(get_credential(*state.db, cred)).has_passphrase);
}

TEST_F(OpenTest, StoredPasswordRefusedAsksWithTheUpdateLabel) {
  trust_host(*this, sshd->port);
  auto s = open(connection("box", sshd->port, "root", credential("pw", CredType::Password, "stale")));
  auto ask = s.channel->next("prompt");
  EXPECT_EQ(ask["saveLabel"], "Update the password saved in \"pw\"");
  auto statuses = s.channel->statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "The stored password was rejected."), 1);
  reply(s.id, nullptr);
  EXPECT_EQ(s.channel->next("closed")["error"], "Cancelled");
}

TEST_F(OpenTest, AgentCredentialUsesTheAgentAtSshAuthSock) {
  trust_host(*this, sshd->pubkey_port);
  struct Case {
    bool with_key;
    const char* closed_error;  // null: connected
  };
  for (const auto& c : {Case{true, nullptr}, Case{false, "Permission denied (publickey)"}}) {
    std::vector<std::filesystem::path> keys;
    if (c.with_key) keys.push_back(sshd->dir / "user_key");
    ::setenv("SSH_AUTH_SOCK", sshd->start_agent(keys).c_str(), 1);
    auto s = open(connection("agent", sshd->pubkey_port, "root", credential("a", CredType::Agent)));
    if (c.closed_error == nullptr) {
      EXPECT_FALSE(s.channel->next("connected").is_null());
    } else {
      EXPECT_EQ(s.channel->next("closed")["error"], c.closed_error);
      auto statuses = s.channel->statuses();
      EXPECT_EQ(statuses.back(), "No SSH agent key was accepted.");
    }
    ::unsetenv("SSH_AUTH_SOCK");
  }
}

TEST_F(OpenTest, JumpHostCarriesTheTargetAndASecondHopFailureEndsTheSession) {
  auto key = credential("k", CredType::Key, std::nullopt, sshd->file("user_key"));
  auto jump = connection("jump", sshd->pubkey_port, "root", key);
  auto target = connection("target", sshd->port, "root", key, jump);
  auto s = open(target);
  EXPECT_EQ(s.channel->next("status")["message"], "Connecting to jump (" + label(sshd->pubkey_port) + ")\u2026");
  s.channel->next("hostKey");
  reply(s.id, "yes");
  EXPECT_EQ(s.channel->next("status")["message"], "Authenticating as root\u2026");
  EXPECT_EQ(s.channel->next("status")["message"],
            "Connecting to target (" + label(sshd->port) + ") via jump host\u2026");
  EXPECT_EQ(s.channel->next("hostKey")["port"], sshd->port);
  reply(s.id, "yes");
  EXPECT_FALSE(s.channel->next("connected").is_null());
  EXPECT_TRUE(call(dispatcher, "ssh_write", {{"sessionId", s.id}, {"data", "exit 0\n"}}).ok);
  auto closed = s.channel->next("closed");
  EXPECT_EQ(closed["error"], nullptr);

  // The target refuses every method the hop has: the session ends with its error.
  auto refused = connection("refused", sshd->pubkey_port, "root", credential("pw", CredType::Password, "x"), jump);
  auto r = open(refused);
  EXPECT_EQ(r.channel->next("closed")["error"], "Permission denied (publickey)");
  EXPECT_EQ(call(dispatcher, "ssh_write", {{"sessionId", r.id}, {"data", "x"}}).text, "session not found");
}

// The client port of the last connection to `port` that logged in (the fixture's port probes
// connect too, and their children may log later).
std::string last_logged_in_client_port(const std::string& log, std::uint16_t port) {
  const std::string head = "Connection from 127.0.0.1 port ";
  const std::string tail = " on 127.0.0.1 port " + std::to_string(port) + " rdomain";
  std::string found;
  for (auto at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
    auto from = log.rfind(head, at);
    if (from == std::string::npos) continue;
    auto client = log.substr(from + head.size(), at - from - head.size());
    if (log.find("Accepted publickey for root from 127.0.0.1 port " + client + " ") != std::string::npos)
      found = client;
  }
  return found;
}

// A session to the target through the jump host, both host keys trusted on the way.
SessionFixture::Opened open_through_jump(SessionFixture& f) {
  auto key = f.credential("k", CredType::Key, std::nullopt, f.sshd->file("user_key"));
  auto jump = f.connection("jump", f.sshd->pubkey_port, "root", key);
  auto s = f.open(f.connection("target", f.sshd->port, "root", key, jump));
  for (int hop = 0; hop < 2; ++hop) {
    s.channel->next("hostKey");
    f.reply(s.id, "yes");
  }
  return s;
}

TEST_F(OpenTest, ClosingAJumpChainClosesItsSftpThenDisconnectsTheTargetBeforeTheJump) {
  auto s = open_through_jump(*this);
  ASSERT_FALSE(s.channel->next("connected").is_null());
  auto session = state.sessions->entries.lock()->at(s.id).session;
  auto sftp = block_on(ssh::sftp::sftp_session(session));
  auto log = sshd->log();
  auto target_port = last_logged_in_client_port(log, sshd->port);
  auto jump_port = last_logged_in_client_port(log, sshd->pubkey_port);
  ASSERT_FALSE(target_port.empty() || jump_port.empty());

  EXPECT_TRUE(call(dispatcher, "ssh_close", {{"sessionId", s.id}}).ok);
  EXPECT_EQ(s.channel->next("closed"), Json({{"type", "closed"}, {"error", nullptr}, {"exitStatus", nullptr}}));
  EXPECT_TRUE(sftp->closed());
  EXPECT_EQ(session->sftp.client, nullptr);
  // Each hop says goodbye, the target first.
  auto bye = [](const std::string& port) { return "Received disconnect from 127.0.0.1 port " + port + ":11: Bye Bye"; };
  std::size_t target_bye = std::string::npos, jump_bye = std::string::npos;
  eventually([&] {
    log = sshd->log();
    target_bye = log.find(bye(target_port));
    jump_bye = log.find(bye(jump_port));
    return target_bye != std::string::npos && jump_bye != std::string::npos;
  });
  auto tail = log.substr(log.size() - std::min<std::size_t>(log.size(), 3000));
  ASSERT_NE(target_bye, std::string::npos) << tail;
  ASSERT_NE(jump_bye, std::string::npos) << tail;
  EXPECT_LT(target_bye, jump_bye);
}

// The parent of process `pid`, or 0.
pid_t parent_of(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// How a session closes when the server `label` names is killed under it: with an error naming it,
// never a logout. The killed server's socket ends with a FIN, or with a reset when bytes of ours
// were still unread there.
void expect_killed_end(const Json& closed, const std::string& label) {
  const std::string head = "Connection to " + label + " ";
  const std::string error = closed.value("error", "");
  EXPECT_TRUE(error == head + "closed by remote host." ||
              error == head + "lost: Socket error: Connection reset by peer")
      << closed.dump();
  EXPECT_EQ(closed["exitStatus"], nullptr) << closed.dump();
}

TEST_F(OpenTest, AServerThatDiesUnderTheSessionClosesItWithAnErrorNotALogout) {
  auto conn = connection("box", sshd->pubkey_port, "root",
                         credential("k", CredType::Key, std::nullopt, sshd->file("user_key")));
  auto first = open(conn);
  first.channel->next("hostKey");
  reply(first.id, "yes");
  ASSERT_FALSE(first.channel->next("connected").is_null());
  close_session(*state.sessions, first.id);
  first.channel->next("closed");

  auto s = open(conn);
  ASSERT_FALSE(s.channel->next("connected").is_null());
  call(dispatcher, "ssh_write", {{"sessionId", s.id}, {"data", "echo shell-$(($$ + 0))-pid\n"}});
  // The typed line is echoed as typed; the answer has the number.
  const std::regex answer("shell-([0-9]+)-pid");
  std::smatch m;
  std::string out;
  for (int i = 0; i < 400 && !std::regex_search(out, m, answer); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    out = s.channel->output();
  }
  ASSERT_TRUE(std::regex_search(out, m, answer)) << out;
  pid_t shell = std::atoi(m[1].str().c_str());
  // The connection's own sshd processes, below the listening one: killed as a crash would.
  pid_t listener = std::atoi(sshd->file("sshd.pid").c_str());
  std::vector<pid_t> served;
  for (pid_t p = parent_of(shell); p > 1 && p != listener; p = parent_of(p)) served.push_back(p);
  ASSERT_FALSE(served.empty());
  for (pid_t p : served) ::kill(p, SIGKILL);
  expect_killed_end(s.channel->next("closed"), "box (127.0.0.1:" + std::to_string(sshd->pubkey_port) + ")");
}

// The processes holding the TCP connection from 127.0.0.1:`peer` to 127.0.0.1:`local`.
std::vector<pid_t> holders_of(std::uint16_t local, const std::string& peer) {
  return socket_holders("state established '( sport = :" + std::to_string(local) + " and dport = :" + peer + " )'");
}

TEST_F(OpenTest, AJumpHostThatDiesUnderTheSessionClosesItWithAnErrorNamingTheJumpHost) {
  auto s = open_through_jump(*this);
  ASSERT_FALSE(s.channel->next("connected").is_null());
  call(dispatcher, "ssh_write", {{"sessionId", s.id}, {"data", "echo up-$((40+2))\n"}});
  EXPECT_TRUE(s.channel->output_has("up-42"));
  // The jump host's own sshd processes, killed as a crash would: the target's stay.
  auto jump_port = last_logged_in_client_port(sshd->log(), sshd->pubkey_port);
  ASSERT_FALSE(jump_port.empty());
  auto served = holders_of(sshd->pubkey_port, jump_port);
  ASSERT_FALSE(served.empty());
  for (pid_t p : served) ::kill(p, SIGKILL);
  expect_killed_end(s.channel->next("closed"), "jump (127.0.0.1:" + std::to_string(sshd->pubkey_port) + ")");
}

}  // namespace
}  // namespace sc_test
