// Sessions through a real dispatcher for the SSH benchmarks: the sshd fixture, a database in a folder of its own
// with an unlocked user, the session commands, and a key credential the fixture accepts.
#pragma once

#include <filesystem>
#include <string>

#include "../db/bench_util.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/log.hpp"
#include "credentials/credential_store.hpp"
#include "db/database.hpp"
#include "fixtures/sshd/sshd_fixture.hpp"
#include "records/connections.hpp"
#include "state/app_state.hpp"
#include "support/local_user.hpp"
#include "support/temp_dir.hpp"

namespace bench {

template <class ShellType>
struct SessionBench {
  explicit SessionBench(const std::string& name) : dir("sc-bench-" + name) {
    // The sessions' own log lines would drown the figures.
    spindlecrest::log::configure(spindlecrest::log::Config{});
    state.db = spindlecrest::block_on(spindlecrest::db::open_database(dir / "spindlecrest.db"));
    sc_test::unlock_as_new_user(*state.db, *state.vault);
    spindlecrest::register_session_commands(dispatcher);
    spindlecrest::CredentialInput key;
    key.name = "bench key";
    key.cred_type = spindlecrest::CredType::Key;
    key.private_key = spindlecrest::SecretString(sshd.file("user_key"));
    credential = spindlecrest::block_on(spindlecrest::insert_credential(*state.db, *state.vault, key)).id;
  }
  ~SessionBench() { spindlecrest::block_on(state.db->close()); }

  // A connection to the fixture with the key, optionally through `jump`.
  std::string connection(const std::string& name, std::uint16_t port, std::optional<std::string> jump = std::nullopt) {
    spindlecrest::ConnectionInput conn;
    conn.name = name;
    conn.host = "127.0.0.1";
    conn.port = port;
    conn.username = "root";
    conn.credential_id = credential;
    conn.jump_host_id = std::move(jump);
    return spindlecrest::block_on(spindlecrest::insert_connection(*state.db, conn)).id;
  }

  sc_test::SshdFixture sshd;
  sc_test::TempDir dir;
  spindlecrest::AppState state;
  ShellType shell;
  spindlecrest::Dispatcher dispatcher{state, shell};
  std::string credential;
};

}  // namespace bench
