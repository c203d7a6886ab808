// The managed application state every command body takes.
#pragma once

#include <filesystem>
#include <memory>

#include "core/locks.hpp"
#include "db/pool.hpp"
#include "ssh/session.hpp"
#include "ssh/sftp/transfer_registry.hpp"
#include "state/identity_status.hpp"
#include "state/net_state.hpp"
#include "vault/identity.hpp"
#include "vault/vault.hpp"

namespace spindlecrest {

class KeyStore;
namespace updates {
class Updates;
}

struct AppState {
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<Vault> vault = new_vault();
  std::filesystem::path data_dir;
  // Set by the setup step (tests set their own); shared so that this header needs no keychain.
  std::shared_ptr<KeyStore> keystore;
  Guarded<IdentityStatus> status{"status lock", IdentityStatus::locked()};
  // The identity setup_identity made in this run, until the vault holds it: a retry after a late
  // failure opens it again, whatever protection the retry chooses.
  Guarded<std::shared_ptr<const Identity>> made_identity{"setup lock"};
  NetState net;
  // The update checker's state; the setup step creates it.
  std::shared_ptr<updates::Updates> updates;
  std::shared_ptr<SessionRegistry> sessions = std::make_shared<SessionRegistry>();
  std::shared_ptr<ssh::sftp::TransferRegistry> transfers = std::make_shared<ssh::sftp::TransferRegistry>();
};

}  // namespace spindlecrest
