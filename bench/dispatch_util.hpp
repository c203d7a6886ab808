// Calling commands through a real dispatcher from a benchmark: the kit's shell with no page and a
// call that blocks until its answer.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "commands/dispatcher.hpp"
#include "core/ulid.hpp"
#include "db/bench_util.hpp"
#include "db/database.hpp"
#include "state/app_state.hpp"
#include "support/dispatch.hpp"
#include "support/null_shell.hpp"
#include "support/temp_dir.hpp"
#include "vault/identity.hpp"

namespace bench {

using sc_test::Answer;
using sc_test::NullShell;

// Waits as long as the call takes.
inline Answer call(spindlecrest::Dispatcher& d, const std::string& name, spindlecrest::Json args) {
  return sc_test::dispatch(d, name, std::move(args)).get();
}

// The result's JSON text, or "!" and the rejection text.
inline std::string call_text(spindlecrest::Dispatcher& d, const std::string& name, spindlecrest::Json args) {
  auto [ok, text] = call(d, name, std::move(args));
  return ok ? text : "!" + text;
}

// A new database in a folder of its own with its Personal workspace and an unlocked identity that
// is this device's user. `finish` closes it; the folder goes with the object.
struct BenchState {
  sc_test::TempDir dir;
  spindlecrest::AppState state;
  std::string personal;
  spindlecrest::Identity me;

  explicit BenchState(const std::string& name)
      : dir("sc-bench-" + name),
        me(spindlecrest::generate_identity(spindlecrest::new_ulid_string(), spindlecrest::new_ulid_string())) {
    using spindlecrest::block_on;
    state.db = block_on(spindlecrest::db::open_database(dir / "spindlecrest.db"));
    personal = *block_on(state.db->scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1"));
    block_on(state.db->execute("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", me.user_id));
    state.vault->unlock_vault(spindlecrest::identity_from_secret(me.user_id, me.device_id, me.secret()));
  }
  void finish() {
    spindlecrest::block_on(state.db->close());
    state.db.reset();
    spindlecrest::Runtime::get().stop();
  }
};

}  // namespace bench
