// Calling commands through a real dispatcher from a benchmark: a shell with no page and a
// blocking call.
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
#include "state/shell.hpp"
#include "vault/identity.hpp"

namespace bench {

class NullShell : public spindlecrest::Shell {
 public:
  void emit(std::string_view, const spindlecrest::Json&) override {}
  std::shared_ptr<spindlecrest::Channel> channel(const spindlecrest::Json&) override { return nullptr; }
  void open_path(const std::filesystem::path&) override {}
  void open_url(std::string_view) override {}
  void post_main(std::function<void()> fn) override { fn(); }
};

class Waiter : public spindlecrest::Responder {
 public:
  void resolve(std::string text) override { done.set_value({true, std::move(text)}); }
  void reject(std::string text) override { done.set_value({false, std::move(text)}); }
  std::promise<std::pair<bool, std::string>> done;
};

// {ok, the result or rejection text}
inline std::pair<bool, std::string> call(spindlecrest::Dispatcher& d, const std::string& name,
                                         spindlecrest::Json args) {
  auto w = std::make_shared<Waiter>();
  auto f = w->done.get_future();
  d.dispatch(spindlecrest::Invocation{name, std::move(args), w});
  return f.get();
}

// A new database in a scratch folder with its Personal workspace and an unlocked identity that
// is this device's user. `finish` closes it and removes the folder.
struct BenchState {
  std::filesystem::path dir;
  spindlecrest::AppState state;
  std::string personal;
  spindlecrest::Identity me;

  explicit BenchState(const std::string& name)
      : dir(scratch(name)),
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
    std::filesystem::remove_all(dir);
    spindlecrest::Runtime::get().stop();
  }
};

}  // namespace bench
