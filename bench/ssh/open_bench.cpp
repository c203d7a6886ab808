// ssh_open through the dispatcher to "connected" with a key credential, against
// `ssh -o BatchMode=yes host true` to the same throwaway sshd; medians of 20 each.
#include <cstdio>

#include "../dispatch_util.hpp"
#include "session_bench.hpp"
#include "support/recording_channel.hpp"

using namespace spindlecrest;

namespace {

// Times how long a session takes from the ssh_open command to its "connected" event, then how long
// a complete ssh run of a trivial command takes against the same server. open_once drives one
// session through the dispatcher and follows it by the events on its recording channel. An untimed
// first session accepts the server's host key, and the timed rounds rely on that answer being
// remembered.
constexpr int kRounds = 20;

}  // namespace

int main() {
  if (auto why = sc_test::SshdFixture::skip_reason(); !why.empty()) {
    std::printf("ssh_open: skipped (%s)\n", why.c_str());
    return 0;
  }
  bench::SessionBench<sc_test::ChannelShell> sb("ssh-open");
  auto& sshd = sb.sshd;
  auto& shell = sb.shell;
  auto& dispatcher = sb.dispatcher;
  const std::string id = sb.connection("bench", sshd.port);

  auto open_once = [&](int round, bool trust) {
    // A channel name per round keeps the events of one session apart from those of the next.
    std::string name = "ch" + std::to_string(round);
    auto ch = shell.recording(name);
    auto started = std::chrono::steady_clock::now();
    auto answer = bench::call_text(dispatcher, "ssh_open",
                                   {{"connectionId", id}, {"size", {{"cols", 80}, {"rows", 24}}}, {"channel", name}});
    std::string session = Json::parse(answer).get<std::string>();
    if (trust) {
      // The reply may only go out once the session has asked, so the question is awaited first.
      ch->next("hostKey");
      bench::call_text(dispatcher, "ssh_reply", {{"sessionId", session}, {"value", "yes"}});
    }
    bool ok = !ch->next("connected").is_null();
    double took = bench::seconds_since(started);
    bench::call_text(dispatcher, "ssh_close", {{"sessionId", session}});
    // Waits until the session is gone, so its teardown does not overlap the next round's timing.
    ch->next("closed");
    return ok ? took : -1.0;
  };
  open_once(0, true);
  std::vector<double> ours;
  for (int i = 1; i <= kRounds; ++i) ours.push_back(open_once(i, false));

  // The user's own ssh configuration and known hosts are kept out, so the result does not depend
  // on the machine's settings.
  std::string ssh =
      "ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -F /dev/null"
      " -i '" +
      (sshd.dir / "user_key").string() + "' -p " + std::to_string(sshd.port) + " root@127.0.0.1 true";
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
  // Above 1 means ours is slower: 0.12 s against 0.10 s prints 1.20x.
  std::printf("ratio %.2fx OpenSSH (aim: at most 1.2x)\n", a / b);
  return 0;
}
