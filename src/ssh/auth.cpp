/*
 * Logs one hop in over an open client. HopAuth settles the user name, asks the server which
 * methods it takes, tries what the hop's stored secret allows and then turns to questions. Each
 * refusal replaces methods_, and the next step is chosen from that list, so the order of the tries
 * matters. A false result means refused and the login goes on; a cancel or a dead end leaves as an
 * AppError. A typed secret is saved after the server or the decoder has accepted it, and a failed
 * save ends as a status line.
 */
#include "ssh/auth.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/private_key.hpp"
#include "db/pool.hpp"
#include "db/teams.hpp"
#include "records/connections.hpp"
#include "ssh/host_key.hpp"

namespace spindlecrest {

namespace {

// One attempt is one password question or one whole keyboard-interactive exchange; passphrase
// questions are counted apart.
constexpr int kAttempts = 3;
constexpr int kPassphrasePrompts = 3;

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

AppError cancelled() { return AppError::ssh("Cancelled"); }

// Checks that the agent named by SSH_AUTH_SOCK answers before libssh walks its keys.
void reach_agent() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (path == nullptr || *path == '\0') throw AppError::ssh("Could not use the SSH agent: SSH_AUTH_SOCK is not set");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero: Linux gives sun_path 108 bytes, so 107 characters
  // fit and 108 are refused. The strcpy below relies on this test.
  if (std::strlen(path) >= sizeof addr.sun_path) {
    throw AppError::ssh("Could not use the SSH agent: " + std::string(std::strerror(ENAMETOOLONG)));
  }
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw AppError::ssh("Could not use the SSH agent: " + std::string(std::strerror(errno)));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Kept before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw AppError::ssh("Could not use the SSH agent: " + std::string(std::strerror(err)));
}

class HopAuth {
 public:
  // hop and client are held by reference, so the caller must keep both alive until the task from
  // run() has ended.
  HopAuth(std::shared_ptr<Session> session, const Hop& hop, ssh::Client& client)
      : session_(std::move(session)), hop_(hop), client_(client) {}

  Task<void> run();

 private:
  void status(std::string_view text) { send_status(*session_->channel, text); }
  Task<std::optional<PromptReply>> ask(std::string message, bool echo, std::optional<std::string> save_label) {
    co_return co_await ask_ui(*session_, prompt_event(message, echo, save_label));
  }
  // The banner arrives with the first reply that follows it; it is passed on once.
  Task<void> pass_banner() {
    // The flag is set by a non-empty banner alone, so after an empty result the banner is asked
    // for again with the next reply.
    if (banner_sent_) co_return;
    auto banner = co_await client_.issue_banner();
    if (banner && !banner->empty()) {
      banner_sent_ = true;
      send_banner(session_, *banner);
    }
  }
  bool offered(int method) const { return (methods_ & method) != 0; }
  Task<bool> keyboard_interactive(std::optional<SecretString> stored);
  Task<std::shared_ptr<ssh::PrivateKey>> decoded_key(const HopSecret::Key& key);
  Task<std::shared_ptr<ssh::PrivateKey>> decode(const SecretString& text, std::optional<SecretString> passphrase);
  Task<void> save_passphrase(const SecretString& passphrase);
  Task<bool> interactive_attempt();

  std::shared_ptr<Session> session_;
  const Hop& hop_;
  ssh::Client& client_;
  std::string user_;
  // kMethod bits from the latest refusal, 0 until the probe in run() has answered.
  int methods_ = 0;
  bool banner_sent_ = false;
};

Task<std::shared_ptr<ssh::PrivateKey>> HopAuth::decode(const SecretString& text,
                                                       std::optional<SecretString> passphrase) {
  auto work = [text, passphrase] { return ssh::decode_private_key(text, passphrase); };
  co_return co_await run_blocking(std::move(work));
}

// Needs hop_.credential, which decoded_key checks through can_save. The message is carried out of
// the try block because a coroutine cannot co_await inside a catch handler.
Task<void> HopAuth::save_passphrase(const SecretString& passphrase) {
  std::string message;
  try {
    co_await replace_credential_secret(*session_->db, *session_->vault, hop_.credential->id, passphrase);
    message = "Saved the passphrase to " + in_quotes(hop_.credential->name) + ".";
  } catch (const AppError& e) {
    message = "Could not save the passphrase: " + e.display();
  }
  co_await flush_changes(*session_->db, *session_->vault);
  status(message);
}

// Returns a usable key or throws, so a key that cannot be read ends the login instead of falling
// back to a password question.
Task<std::shared_ptr<ssh::PrivateKey>> HopAuth::decoded_key(const HopSecret::Key& key) {
  bool encrypted = false;
  try {
    encrypted = inspect_private_key(key.private_key.view()).encrypted;
  } catch (const AppError&) {
    // The decoder gives the reason below.
  }
  // An encrypted key without a stored passphrase skips this try and goes straight to the
  // questions.
  if (!encrypted || key.passphrase) {
    try {
      co_return co_await decode(key.private_key, key.passphrase);
    } catch (const AppError& e) {
      // With no passphrase involved a question could not help, so the decoder's reason ends the
      // login. With a stored one the failure counts as a wrong passphrase and the user is asked.
      if (!key.passphrase) {
        throw AppError::ssh("Could not read the private key " + in_quotes(key.name) + ": " + e.display());
      }
    }
    status("The stored passphrase is incorrect.");
  }
  bool can_save = hop_.credential && hop_.credential->kind == CredType::Key;
  std::optional<std::string> label;
  if (can_save) label = "Save passphrase to " + in_quotes(hop_.credential->name);
  for (int i = 0; i < kPassphrasePrompts; ++i) {
    auto reply = co_await ask("Passphrase for key " + in_quotes(key.name) + ":", false, label);
    if (!reply || !reply->value) throw cancelled();
    std::shared_ptr<ssh::PrivateKey> decoded;
    try {
      decoded = co_await decode(key.private_key, reply->value);
    } catch (const AppError&) {
      status("Incorrect passphrase, please try again.");
      continue;
    }
    // Reached after the decode succeeded, so a mistyped passphrase does not replace the stored
    // one.
    if (reply->save && can_save) co_await save_passphrase(*reply->value);
    co_return decoded;
  }
  throw AppError::ssh("Could not decrypt the private key " + in_quotes(key.name));
}

Task<bool> HopAuth::keyboard_interactive(std::optional<SecretString> stored) {
  // Read now, because the exchange in the loop empties stored.
  const bool stored_given = stored.has_value();
  bool label_offered = false;
  std::optional<SecretString> to_save;
  auto [reply, request] = co_await client_.kbdint_start(user_);
  co_await pass_banner();
  while (reply.status == ssh::AuthReply::Info) {
    if (!trim_unicode_space(request.instruction).empty()) {
      send_session_event(*session_->channel, banner_event(request.instruction));
    }
    std::vector<SecretString> answers;
    for (const auto& prompt : request.prompts) {
      // The stored password leaves with the first prompt whatever it is, so it is sent at most
      // once. With hidden prompts "Password:" and "Code:" it answers the first and the user types
      // the second; if the first prompt echoes, it is dropped and the user is asked.
      auto password = std::exchange(stored, std::nullopt);
      if (password && !prompt.echo) {
        answers.push_back(std::move(*password));
        continue;
      }
      std::string text = trimmed(prompt.text);
      std::optional<std::string> label;
      // Saving is offered once, for a hidden prompt that mentions a password: "Password: "
      // qualifies, "Verification code:" does not. A stored password rules the offer out, even when
      // the server asks again.
      if (!stored_given && !prompt.echo && !label_offered && ascii_lower(text).find("password") != std::string::npos) {
        label = password_save_label(hop_);
        label_offered = true;
      }
      auto answer = co_await ask(text, prompt.echo, label);
      if (!answer || !answer->value) throw cancelled();
      // Copied before the move below, and written to the vault only once the server has accepted
      // the whole exchange.
      if (answer->save) to_save = answer->value;
      answers.push_back(std::move(*answer->value));
    }
    std::tie(reply, request) = co_await client_.kbdint_answer(user_, std::move(answers));
    co_await pass_banner();
  }
  if (reply.status == ssh::AuthReply::Success) {
    if (to_save) co_await save_typed_password(*session_, hop_, user_, *to_save);
    co_return true;
  }
  methods_ = reply.methods;
  co_return false;
}

Task<bool> HopAuth::interactive_attempt() {
  if (offered(ssh::kMethodPassword)) {
    auto reply = co_await ask(user_ + "@" + hop_.host + "'s password:", false, password_save_label(hop_));
    if (!reply || !reply->value) throw cancelled();
    auto result = co_await client_.auth_password(user_, *reply->value);
    co_await pass_banner();
    if (result.status == ssh::AuthReply::Success) {
      if (reply->save) co_await save_typed_password(*session_, hop_, user_, *reply->value);
      co_return true;
    }
    methods_ = result.methods;
    status("Permission denied, please try again.");
    co_return false;
  }
  if (offered(ssh::kMethodKbdInt)) {
    if (co_await keyboard_interactive(std::nullopt)) co_return true;
    status("Permission denied, please try again.");
    co_return false;
  }
  // Neither method that can ask the user is on offer, for instance when the list is publickey
  // alone, so the remaining attempts are given up at once.
  throw AppError::ssh("Permission denied (" + ssh::method_names(methods_) + ")");
}

Task<void> HopAuth::run() {
  if (hop_.user) {
    user_ = *hop_.user;
  } else {
    auto reply = co_await ask("Username for " + hop_label(hop_) + ":", true, std::nullopt);
    if (!reply || !reply->value) throw cancelled();
    user_ = trimmed(reply->value->view());
    if (user_.empty()) throw cancelled();
  }
  status("Authenticating as " + user_ + "\u2026");

  // Besides fetching the method list, the probe may itself log the user in on a server that
  // demands no proof.
  auto probe = co_await client_.auth_none(user_);
  co_await pass_banner();
  if (probe.status == ssh::AuthReply::Success) co_return;
  methods_ = probe.methods;

  const auto& secret = hop_.secret.value;
  if (std::holds_alternative<HopSecret::None>(secret)) {
    if (offered(ssh::kMethodPublicKey)) {
      try {
        if (co_await agent_auth(client_, user_, methods_)) co_return;
      } catch (const AppError&) {
        // Without a credential an absent agent is no news.
      }
    }
  } else if (const auto* password = std::get_if<HopSecret::Password>(&secret)) {
    bool tried = false;
    if (offered(ssh::kMethodPassword)) {
      tried = true;
      auto reply = co_await client_.auth_password(user_, password->password);
      co_await pass_banner();
      if (reply.status == ssh::AuthReply::Success) co_return;
      methods_ = reply.methods;
    }
    // methods_ may have changed in the refusal above. A server that offers keyboard-interactive,
    // alone or beside password, gets the stored password this way too.
    if (offered(ssh::kMethodKbdInt)) {
      tried = true;
      if (co_await keyboard_interactive(password->password)) co_return;
    }
    if (tried) status("The stored password was rejected.");
  } else if (const auto* key = std::get_if<HopSecret::Key>(&secret)) {
    if (offered(ssh::kMethodPublicKey)) {
      auto decoded = co_await decoded_key(*key);
      auto reply = co_await client_.auth_key(user_, decoded);
      co_await pass_banner();
      if (reply.status == ssh::AuthReply::Success) co_return;
      methods_ = reply.methods;
      status("The server did not accept the key " + in_quotes(key->name) + ".");
    }
  } else if (offered(ssh::kMethodPublicKey)) {
    try {
      if (co_await agent_auth(client_, user_, methods_)) co_return;
    } catch (const AppError& e) {
      status(e.display());
    }
    status("No SSH agent key was accepted.");
  }

  for (int attempt = 0;; ++attempt) {
    if (attempt >= kAttempts) throw AppError::ssh("Permission denied (" + ssh::method_names(methods_) + ")");
    if (co_await interactive_attempt()) co_return;
  }
}

}  // namespace

Task<void> authenticate(std::shared_ptr<Session> session, const Hop& hop, ssh::Client& client) {
  HopAuth auth(std::move(session), hop, client);
  co_await auth.run();
}

Task<bool> agent_auth(ssh::Client& client, std::string user, int& methods) {
  // Run first, so a missing socket is reported with its system reason before libssh is asked. A
  // throw here or below leaves methods unchanged.
  reach_agent();
  ssh::AuthReply reply;
  try {
    reply = co_await client.auth_agent(user);
  } catch (const AppError& e) {
    throw AppError::ssh("Could not use the SSH agent: " + e.display());
  }
  if (reply.status == ssh::AuthReply::Success) co_return true;
  methods = reply.methods;
  co_return false;
}

// A key credential gives no label, since a password saved there would take the place of the key.
std::optional<std::string> password_save_label(const Hop& hop) {
  if (!hop.credential) return "Save password to the vault";
  if (hop.credential->kind == CredType::Password)
    return "Update the password saved in " + in_quotes(hop.credential->name);
  return std::nullopt;
}

Task<void> save_typed_password(Session& session, const Hop& hop, const std::string& user,
                               const SecretString& password) {
  std::string message;
  try {
    if (hop.credential) {
      co_await replace_credential_secret(*session.db, *session.vault, hop.credential->id, password);
      message = "Updated the password saved in " + in_quotes(hop.credential->name) + ".";
    } else {
      CredentialInput input;
      input.team_id = hop.workspace_id;
      input.name = user + "@" + hop.host;
      input.cred_type = CredType::Password;
      input.username = user;
      input.password = password;
      // One transaction: a connection deleted meanwhile leaves no unlinked copy of the password.
      auto tx = co_await session.db->begin();
      auto credential = co_await insert_credential(tx, *session.vault, input);
      // The connection is read again inside the transaction and its present team is checked, not
      // hop.workspace_id, so a connection moved to another workspace is not linked to a credential
      // outside it.
      auto connection = co_await get_connection(tx, hop.connection_id);
      co_await db::require_writer(tx, connection.team_id);
      co_await require_credential_in_workspace(tx, credential.id, connection.team_id);
      auto linked = co_await tx.execute(
          "UPDATE connections SET credential_id = ?, updated_at = ? WHERE id = ? AND is_deleted = 0", credential.id,
          now_ms(), hop.connection_id);
      // No row changed means the connection is deleted. The throw skips the commit and ends as the
      // failure message below.
      if (linked.changes == 0) throw AppError::not_found("connection");
      co_await tx.commit();
      message = "Saved the password to the vault as " + in_quotes(credential.name) + ".";
    }
  } catch (const AppError& e) {
    message = "Could not save the password: " + e.display();
  }
  co_await flush_changes(*session.db, *session.vault);
  send_status(*session.channel, message);
}

}  // namespace spindlecrest
