// The hops of a session, outermost jump host first and target last, with the secret material that
// authentication uses; and opening a session (the work of ssh_open).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "credentials/credential.hpp"
#include "forwards/forwards.hpp"
#include "ssh/session.hpp"

namespace spindlecrest {

struct AppState;

struct HopSecret {
  struct None {};
  struct Password {
    SecretString password;
  };
  struct Key {
    std::string name;
    SecretString private_key;
    std::optional<SecretString> passphrase;
  };
  struct Agent {};
  std::variant<None, Password, Key, Agent> value;
};

struct HopCredential {
  std::string id;
  std::string name;
  CredType kind = CredType::Password;
};

struct Hop {
  std::string connection_id;
  std::string name;
  std::string workspace_id;
  std::string host;
  std::uint16_t port = 22;
  std::optional<std::string> user;
  std::vector<PortForward> saved_forwards;
  std::optional<HopCredential> credential;
  HopSecret secret;
};

// "web1", "web1:2222", "Build box (10.0.0.5:2200)".
std::string hop_label(const Hop& hop);

// The hop list of a connection's chain, with each hop's credential and secret. The errors of
// resolve_hops, get_credential and load_credential_secret pass unchanged; Validation "Invalid port";
// Validation "Credential not found in this workspace" for a credential of another workspace.
Task<std::vector<Hop>> build_hops(AppState& state, std::string connection_id);

// ssh_open's work: builds the hops, registers the session and starts its task; the new id.
Task<std::string> open_ssh_session(AppState& state, std::string connection_id, TermSize size,
                                   std::shared_ptr<Channel> channel);

}  // namespace spindlecrest
