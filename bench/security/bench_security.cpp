// unlock with a protected key file (Argon2id, 64 MiB, 3 passes): median of 5 starts.
// key_status through the dispatcher on the calling (main) thread: median of 2,000 calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "db/database.hpp"
#include "security/identity_setup.hpp"
#include "security/key_store.hpp"
#include "security/unlock.hpp"
#include "state/app_state.hpp"
#include "support/null_shell.hpp"
#include "support/temp_dir.hpp"

using namespace spindlecrest;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the last answer; one responder serves every call of the timed loop.
class KeepResponder : public Responder {
 public:
  // Results and errors land in the same field, so the answer printed at the end would show an
  // error text too.
  void resolve(std::string text) override { answer = std::move(text); }
  void reject(std::string text) override { answer = std::move(text); }
  std::string answer;
};

// Builds a fresh state over the same folder and keychain, as a new program start would. The
// startup unlock comes last because it works on the state filled in above it.
std::unique_ptr<AppState> start(const std::filesystem::path& dir, std::shared_ptr<KeychainBackend> keychain) {
  auto state = std::make_unique<AppState>();
  state->data_dir = dir;
  state->db = block_on(db::open_database(dir / db::kDatabaseFile));
  state->keystore = std::make_unique<KeyStore>(std::move(keychain));
  state->net.pool = state->db;
  state->net.vault = state->vault;
  block_on(unlock_at_startup(*state));
  return state;
}

// The database is closed before the state that holds it goes away, so the next start can open the
// same file. The caller's pointer is null afterwards.
void stop(std::unique_ptr<AppState>& state) {
  block_on(db::checkpoint_and_close(*state->db));
  state.reset();
}

// An even count gives the mean of the two middle values: 2,000 calls average indexes 999 and 1000,
// while 5 unlocks take index 2. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  sc_test::TempDir dir("sc-bench-security");
  auto keychain = std::make_shared<MemoryKeychain>();
  // Set before the identity is created, so that setup cannot store anything in the keychain and
  // the unlock has to go through the password.
  keychain->refuse_writes = true;
  {
    auto state = start(dir, keychain);
    block_on(setup_identity(*state, SecretString("bench master password")));
    stop(state);
  }

  std::vector<double> unlock_ms;
  for (int i = 0; i < 5; ++i) {
    // Each round needs a state that has not been unlocked yet. Opening the database and the
    // startup unlock stay outside the timed part.
    auto state = start(dir, keychain);
    auto t0 = Clock::now();
    auto result = block_on(unlock(*state, SecretString("bench master password")));
    unlock_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (result["state"] != "unlocked") {
      std::fprintf(stderr, "unlock failed: %s\n", result.dump().c_str());
      return 1;
    }
    stop(state);
  }
  std::printf("unlock (protected key file, Argon2id 64 MiB x 3): median %.1f ms over 5 (min %.1f, max %.1f)\n",
              median(unlock_ms), *std::min_element(unlock_ms.begin(), unlock_ms.end()),
              *std::max_element(unlock_ms.begin(), unlock_ms.end()));

  // This state is never given the password, so key_status reports what the startup unlock alone
  // leaves.
  auto state = start(dir, keychain);
  sc_test::NullShell shell;
  Dispatcher d(*state, shell);
  register_commands(d);
  std::vector<double> status_us;
  auto responder = std::make_shared<KeepResponder>();
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Clock::now();
    d.invoke({"key_status", Json::object(), responder});
    status_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf("key_status (main thread, through the dispatcher): median %.2f us over 2000 calls, answer %s\n",
              median(status_us), responder->answer.c_str());
  // Closing the database goes through block_on, so it comes before the runtime is stopped.
  stop(state);
  Runtime::get().stop();
  return 0;
}
