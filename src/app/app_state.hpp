// The managed application state every command body takes.
#pragma once

#include <filesystem>
#include <memory>

#include "core/locks.hpp"
#include "db/pool.hpp"
#include "net/net_state.hpp"
#include "security/key_store.hpp"
#include "security/status.hpp"
#include "ssh/session.hpp"
#include "ssh/sftp/transfer_registry.hpp"
#include "vault/identity.hpp"
#include "vault/vault.hpp"

namespace spindlecrest {

class Shell;
namespace updates {
class Updates;
}

struct AppState {
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<Vault> vault = new_vault();
  std::filesystem::path data_dir;
  std::unique_ptr<KeyStore> keystore;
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
