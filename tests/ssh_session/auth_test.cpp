// Authentication's edges against the sshd fixture, one table: the attempt limit, a blank user
// name, a refused key before the password question, keys that do not decode or decrypt, a stored
// passphrase that fails, and the agent for a hop without a credential.
#include "ssh_session/session_fixture.hpp"

namespace sc_test {
namespace {

using AuthTest = SessionFixture;

// A reply to the next prompt; null cancels.
using Reply = std::optional<std::string>;

TEST_F(AuthTest, EveryPathEndsAsTheServerAndTheUserDecide) {
  trust(sshd->port);
  trust(sshd->pubkey_port);
  auto key = [&](const std::string& text, std::optional<std::string> passphrase = std::nullopt) {
    CredentialInput in;
    in.name = "k";
    in.cred_type = CredType::Key;
    in.private_key = SecretString(text);
    if (passphrase) in.passphrase = SecretString(*passphrase);
    return block_on(insert_credential(*state.db, *state.vault, in)).id;
  };
  const std::string password = sshd->file("password");
  const std::string passphrase = sshd->file("enc_key.passphrase");
  const std::string denied = "Permission denied, please try again.";
  const std::string wrong_passphrase = "Incorrect passphrase, please try again.";
  struct Case {
    const char* what;
    std::uint16_t port;
    std::optional<std::string> user;
    std::function<std::optional<std::string>()> credential;
    bool agent;
    std::vector<Reply> replies;
    std::vector<std::string> statuses;
    // The closing error, or "" for a session that connects; a trailing "*" matches a prefix.
    std::string error;
  };
  const Case cases[] = {
      {"three wrong typed passwords",
       sshd->port,
       "root",
       [] { return std::nullopt; },
       false,
       {"wrong", "wrong", "wrong"},
       {denied, denied, denied},
       "Permission denied (password,publickey,keyboard-interactive)"},
      {"a blank user name", sshd->port, std::nullopt, [] { return std::nullopt; }, false, {"   "}, {}, "Cancelled"},
      {"a refused key, then the password question",
       sshd->port,
       "root",
       [&] { return key(sshd->file("other_key")); },
       false,
       {password},
       {"The server did not accept the key \"k\"."},
       ""},
      {"a key that does not decode",
       sshd->port,
       "root",
       [&] { return key("-----BEGIN RSA PRIVATE KEY-----\nbm90IGEga2V5\n-----END RSA PRIVATE KEY-----\n"); },
       false,
       {},
       {},
       "Could not read the private key \"k\": *"},
      {"three wrong passphrases",
       sshd->pubkey_port,
       "root",
       [&] { return key(sshd->file("enc_key")); },
       false,
       {"one", "two", "three"},
       {wrong_passphrase, wrong_passphrase, wrong_passphrase},
       "Could not decrypt the private key \"k\""},
      {"a stored passphrase that fails",
       sshd->pubkey_port,
       "root",
       [&] { return key(sshd->file("enc_key"), "not it"); },
       false,
       {passphrase},
       {"The stored passphrase is incorrect."},
       ""},
      {"the agent for a hop without a credential",
       sshd->pubkey_port,
       "root",
       [] { return std::nullopt; },
       true,
       {},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.agent) {
      ::setenv("SSH_AUTH_SOCK", sshd->start_agent({sshd->dir / "user_key"}).c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
    auto s = open(connection("box", c.port, c.user, c.credential()));
    for (const auto& r : c.replies) {
      ASSERT_FALSE(s.channel->next("prompt").is_null());
      reply(s.id, r ? Json(*r) : Json(nullptr));
    }
    if (c.error.empty()) {
      EXPECT_FALSE(s.channel->next("connected").is_null());
      close_session(*state.sessions, s.id);
    }
    auto closed = s.channel->next("closed");
    ASSERT_FALSE(closed.is_null());
    if (c.error.empty()) {
      EXPECT_TRUE(closed["error"].is_null()) << closed.dump();
    } else if (c.error.ends_with("*")) {
      ASSERT_TRUE(closed["error"].is_string()) << closed.dump();
      EXPECT_TRUE(closed["error"].get<std::string>().starts_with(c.error.substr(0, c.error.size() - 1)))
          << closed.dump();
    } else {
      EXPECT_EQ(closed["error"], c.error);
    }
    // No question more than the case answered, and the statuses in their order.
    EXPECT_EQ(s.channel->all("prompt").size(), c.replies.size());
    auto statuses = s.channel->statuses();
    auto at = statuses.begin();
    for (const auto& want : c.statuses) {
      at = std::find(at, statuses.end(), want);
      EXPECT_NE(at, statuses.end()) << want;
      if (at != statuses.end()) ++at;
    }
  }
  ::unsetenv("SSH_AUTH_SOCK");
}

}  // namespace
}  // namespace sc_test
