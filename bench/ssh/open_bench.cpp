// ssh_open through the dispatcher to "connected" with a key credential, against
// `ssh -o BatchMode=yes host true` to the same throwaway sshd; medians of 20 each.
#include <cstdio>
#include <future>

#include "../db/bench_util.hpp"
#include "app/app_state.hpp"
#include "core/log.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "credentials/credential_store.hpp"
#include "db/database.hpp"
#include "fixtures/sshd/sshd_fixture.hpp"
#include "records/connections.hpp"
#include "support/device_user.hpp"
#include "support/recording_channel.hpp"

using namespace spindlecrest;

namespace {

constexpr int kRounds = 20;

class Answer : public Responder {
 public:
  void resolve(std::string json_text) override { promise.set_value(std::move(json_text)); }
  void reject(std::string text) override { promise.set_value("!" + text); }
  std::promise<std::string> promise;
};

std::string call(Dispatcher& d, std::string name, Json args) {
  auto r = std::make_shared<Answer>();
  auto f = r->promise.get_future();
  d.dispatch(Invocation{std::move(name), std::move(args), r});
  return f.get();
}

}  // namespace

int main() {
  if (auto why = sc_test::SshdFixture::skip_reason(); !why.empty()) {
    std::printf("ssh_open: skipped (%s)\n", why.c_str());
    return 0;
  }
  // The sessions' own log lines would drown the figures.
  log::configure(log::Config{});
  sc_test::SshdFixture sshd;
  auto dir = bench::scratch("ssh-open");
  AppState state;
  state.db = block_on(db::open_database(dir / "spindlecrest.db"));
  sc_test::unlock_as_new_user(*state.db, *state.vault);
  sc_test::ChannelShell shell;
  Dispatcher dispatcher(state, shell);
  register_session_commands(dispatcher);

  CredentialInput key;
  key.name = "bench key";
  key.cred_type = CredType::Key;
  key.private_key = SecretString(sshd.file("user_key"));
  ConnectionInput conn;
  conn.name = "bench";
  conn.host = "127.0.0.1";
  conn.port = sshd.port;
  conn.username = "root";
  conn.credential_id = block_on(insert_credential(*state.db, *state.vault, key)).id;
  const std::string id = block_on(insert_connection(*state.db, conn)).id;

  auto open_once = [&](int round, bool trust) {
    std::string name = "ch" + std::to_string(round);
    auto ch = shell.recording(name);
    auto started = std::chrono::steady_clock::now();
    auto answer = call(dispatcher, "ssh_open", {{"connectionId", id}, {"size", {{"cols", 80}, {"rows", 24}}},
                                                {"channel", name}});
    std::string session = Json::parse(answer).get<std::string>();
    if (trust) {
      ch->next("hostKey");
      call(dispatcher, "ssh_reply", {{"sessionId", session}, {"value", "yes"}});
    }
    bool ok = !ch->next("connected").is_null();
    double took = bench::seconds_since(started);
    call(dispatcher, "ssh_close", {{"sessionId", session}});
    ch->next("closed");
    return ok ? took : -1.0;
  };
  open_once(0, true);
  std::vector<double> ours;
  for (int i = 1; i <= kRounds; ++i) ours.push_back(open_once(i, false));

  std::string ssh = "ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -F /dev/null"
                    " -i '" + (sshd.dir / "user_key").string() + "' -p " + std::to_string(sshd.port) +
                    " root@127.0.0.1 true";
  std::vector<double> openssh;
  for (int i = 0; i < kRounds; ++i) {
    auto started = std::chrono::steady_clock::now();
    int rc = sc_test::run_command(ssh);
    openssh.push_back(rc == 0 ? bench::seconds_since(started) : -1.0);
  }
  double a = bench::median(ours);
  double b = bench::median(openssh);
  std::printf("ssh_open to connected (key, dispatcher): median %.3f s over %d\n", a, kRounds);
  std::printf("OpenSSH ssh -o BatchMode=yes host true: median %.3f s over %d\n", b, kRounds);
  std::printf("ratio %.2fx OpenSSH (aim: at most 1.2x)\n", a / b);
  block_on(state.db->close());
  std::filesystem::remove_all(dir);
  return 0;
}
