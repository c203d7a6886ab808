// A device as the program runs it, in this process: its own folder, database, in-memory keychain
// and identity, and peer networking on loopback.
#pragma once

#include <atomic>

#include "core/runtime.hpp"
#include "db/database.hpp"
#include "net/node/lifecycle.hpp"
#include "net/node/node_config.hpp"
#include "net/peers/peers.hpp"
#include "security/identity_key_file.hpp"
#include "security/identity_setup.hpp"
#include "security/key_store.hpp"
#include "security/unlock.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace sc_test {

using namespace spindlecrest;

inline constexpr const char* kMasterPassword = "correct horse battery";

// The state is declared after the folder and so destroyed before it. Both constructors run open()
// before anything that needs the database, and configure() before start().
struct Host {
  sc_test::TempDir dir;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  AppState state;
  std::atomic<int> network_events{0};
  std::atomic<int> data_events{0};

  // With `relay`, the node keeps a session on that relay as its home.
  explicit Host(KeyStorage storage = KeyStorage::Keychain, std::string relay = {}) {
    open();
    block_on(unlock_at_startup(state));
    if (storage == KeyStorage::Password) {
      block_on(set_master_password(state, std::nullopt, SecretString(kMasterPassword)));
    }
    configure(std::move(relay));
    start();
  }

  // A folder that holds only an identity key file (its library gone): the program's start there,
  // and for a protected file the unlock with `password`.
  struct KeptKey {
    // The file's contents, written as they stand, not a path.
    std::string key_file;
    std::optional<std::string> password;
  };
  explicit Host(const KeptKey& kept) {
    // Must be in place before unlock_at_startup runs; the database opened next to it is new.
    dir.write(kIdentityKeyFile, kept.key_file);
    open();
    configure({});
    block_on(unlock_at_startup(state));
    if (kept.password) block_on(unlock(state, SecretString(*kept.password)));
    // Networking may already have left Off by the end of the unlocking, which is why configure()
    // comes earlier here than in the other constructor; start() runs only if it is still Off.
    if (state.net.status.lock()->phase == NetPhase::Off) start();
  }
  // Networking stops first because state.net shares the pool that is closed next.
  ~Host() {
    block_on(net::stop_networking(state.net));
    block_on(db::checkpoint_and_close(*state.db));
  }

  void open() {
    state.data_dir = dir.path;
    state.db = block_on(db::open_database(dir.path / db::kDatabaseFile));
    state.keystore = std::make_unique<KeyStore>(keychain);
    state.net.pool = state.db;
    state.net.vault = state.vault;
  }
  void configure(std::string relay) {
    state.net.loopback_only = true;
    state.net.spawn_sync_loop = false;
    // Captures this, so the Host must stay where it is while networking runs. A call with true
    // adds to data_events, one with false to network_events.
    state.net.notify_change = [this](bool data) { ++(data ? data_events : network_events); };
    net::NetSettings settings;
    settings.enabled = true;
    settings.discovery = false;
    // Port 0 lets the system pick a free port, so several hosts can run side by side; address()
    // reads the port actually bound.
    settings.port = 0;
    if (!relay.empty()) {
      settings.relay = p2p::RelayMode::Custom;
      settings.relay_url = std::move(relay);
    }
    // Stored in the database, so open() must have run.
    block_on(settings::set_app_setting(*state.db, "net.settings", Json(settings).dump()));
  }

  void start() { block_on(net::start_networking(state.net)); }
  db::Pool& pool() { return *state.db; }
  // Needs an unlocked vault, since the identity is dereferenced without a check.
  std::string user() const { return state.vault->vault_identity()->user_id; }
  std::string device() const { return state.vault->vault_identity()->device_id; }
  net::NodeHandles node() { return net::running_node(state.net); }
  std::string node_id() { return node().handler->node_id; }
  std::string address() { return "127.0.0.1:" + std::to_string(node().endpoint->bound_sockets().front().port()); }
  // One-way: a.knows(b) writes to a's database alone. The other host's node must be running, as
  // its id and bound port are read from it.
  void knows(Host& other) { block_on(net::peers::add_manual_peer(pool(), other.node_id(), {other.address()})); }
  template <class T, class... A>
  std::optional<T> scalar(const std::string& sql, A&&... args) {
    return block_on(pool().scalar<T>(sql, std::forward<A>(args)...));
  }
  // Gives -1 when the query yields no value, which keeps that apart from a count of 0. An empty
  // arg means nothing is bound, so an empty string can't be passed as a parameter.
  std::int64_t count(const std::string& sql, const std::string& arg = "") {
    return arg.empty() ? scalar<std::int64_t>(sql).value_or(-1) : scalar<std::int64_t>(sql, arg).value_or(-1);
  }
  // Requires a Personal workspace that isn't marked deleted.
  std::string personal() {
    return *scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0");
  }
};

}  // namespace sc_test
