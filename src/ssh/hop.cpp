/*
 * Turns a connection id into a hop list and starts a session on it. build_hops reverses the chain
 * from resolve_hops and gives each hop its login name, saved forwards and secret. open_ssh_session
 * then creates the session and its command queue, starts the task and registers both under a new
 * id. The hops are complete before anything starts, so a bad chain or credential leaves no session
 * behind.
 */
#include "ssh/hop.hpp"

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "credentials/credential_store.hpp"
#include "ssh/hops.hpp"
#include "ssh/session_task.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

namespace {

// Folds only A to Z, whatever the locale; other bytes, including those of UTF-8 names, must match
// exactly.
bool same_ascii_case_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string hop_label(const Hop& hop) {
  std::string port = hop.port == 22 ? "" : ":" + std::to_string(hop.port);
  // The host's spelling wins: name "web1" with host "WEB1" and port 2222 gives "WEB1:2222".
  if (same_ascii_case_blind(hop.name, hop.host)) return hop.host + port;
  return hop.name + " (" + hop.host + port + ")";
}

Task<std::vector<Hop>> build_hops(AppState& state, std::string connection_id) {
  auto chain = co_await resolve_hops(*state.db, connection_id);
  std::vector<Hop> hops;
  // The chain runs from the target outward, and connecting starts at the far end: target, A, B
  // becomes B, A, target.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Connection& c = *it;
    Hop hop;
    // Kept outside the block because its username is the fallback for the hop's user below.
    std::optional<Credential> credential;
    if (c.credential_id) {
      credential = co_await get_credential(*state.db, *c.credential_id);
      // A peer's record may name a credential of another workspace: never follow it there.
      co_await require_credential_in_workspace(*state.db, credential->id, c.team_id);
      hop.credential = HopCredential{credential->id, credential->name, credential->cred_type};
      switch (credential->cred_type) {
        case CredType::Password: {
          auto secret = co_await load_credential_secret(*state.db, *state.vault, credential->id);
          // Without a stored password the secret stays None, the variant's first alternative; a
          // missing private key is treated the same way.
          if (secret.password) hop.secret.value = HopSecret::Password{std::move(*secret.password)};
          break;
        }
        case CredType::Key: {
          auto secret = co_await load_credential_secret(*state.db, *state.vault, credential->id);
          if (secret.private_key) {
            hop.secret.value =
                HopSecret::Key{credential->name, std::move(*secret.private_key), std::move(secret.passphrase)};
          }
          break;
        }
        case CredType::Agent: hop.secret.value = HopSecret::Agent{}; break;
      }
    }
    // Checked before the narrowing cast, which would turn 65536 into 0. Jump hosts are checked as
    // well as the target.
    if (c.port < 0 || c.port > 65535) throw AppError::validation("Invalid port");
    hop.connection_id = c.id;
    hop.name = c.name;
    hop.workspace_id = c.team_id;
    hop.host = c.host;
    hop.port = static_cast<std::uint16_t>(c.port);
    // The connection's own username comes first, then the credential's; with neither, the user
    // stays unset.
    hop.user = c.username ? c.username : (credential ? credential->username : std::nullopt);
    hop.saved_forwards = c.port_forwards;
    hops.push_back(std::move(hop));
  }
  co_return hops;
}

Task<std::string> open_ssh_session(AppState& state, std::string connection_id, TermSize size,
                                   std::shared_ptr<Channel> channel) {
  auto hops = co_await build_hops(state, connection_id);
  std::string id = new_ulid_string();
  // The list is never empty, as resolve_hops throws when the target is missing. The label is taken
  // here because the hops are moved into the task's input below.
  std::string label = hop_label(hops.back());
  if (hops.size() == 1) {
    log::info(log::kSsh, "ssh {}: connecting to {}", id, log::safe(label));
  } else {
    log::info(log::kSsh, "ssh {}: connecting to {} through {} jump hosts", id, log::safe(label), hops.size() - 1);
  }
  auto session = std::make_shared<Session>(std::move(channel), state.db, state.vault);
  // Shared by the task and by the sender in the session's entry, so commands sent through the
  // entry reach the task.
  auto queue = std::make_shared<CommandQueue>();
  SessionTaskInput input{connection_id, std::move(hops), id, label, session, queue, state.sessions, size};
  start_session_task(std::move(input));
  {
    auto entries = state.sessions->entries.lock();
    (*entries)[id] = SessionEntry{session, std::make_shared<CommandSender>(queue)};
  }
  co_return id;
}

}  // namespace spindlecrest
