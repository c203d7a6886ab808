// preview_import of a 5,000-host configuration (Include files, 20 wildcard blocks) over 10,000
// stored connections, beside `ssh -G` of its last host; apply_import of 1,000 candidates. Medians,
// through the dispatcher on a real file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "../db/bench_util.hpp"
#include "../dispatch_util.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/ulid.hpp"
#include "db/database.hpp"
#include "state/app_state.hpp"
#include "vault/identity.hpp"

// Measures two import commands on a generated ssh configuration. write_config lays out the files,
// preview_import reads them against the stored connections, and the candidates of its last round
// become the input of apply_import, so the preview has to come first. Between the two, run starts
// the ssh program on the same configuration for comparison; its failure only drops that figure,
// while a rejected command ends the benchmark with status 1.
extern char** environ;

using namespace spindlecrest;

namespace {

constexpr int kStored = 10'000;
constexpr int kHosts = 5'000;
constexpr int kFiles = 10;
constexpr int kWildcardBlocks = 20;
constexpr int kApplied = 1'000;

using bench::call;
using bench::NullShell;

// The exit status of a program run with its output discarded.
int run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which outlive the call; the list has to end with a
  // null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number instead of setting errno. An exec that fails later can
  // show up as exit status 127, so the caller treats every nonzero result as a failure.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and gives -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The main file: wildcard blocks around Includes of the host files (absolute, so ssh -G needs no
// particular home folder).
std::filesystem::path write_config(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "hosts");
  int host = 0;
  for (int f = 0; f < kFiles; ++f) {
    std::ofstream out(dir / "hosts" / ("part" + std::to_string(f) + ".conf"));
    // host keeps counting across the files: part0 holds hosts 0 to 499 and part9 holds 4500 to
    // 4999. kHosts has to be a multiple of kFiles, or the remainder is never written.
    for (int i = 0; i < kHosts / kFiles; ++i, ++host) {
      // Host 123, for example, gets zone3, user4, port 2023 and id_3. It has no LocalForward,
      // while host 120 forwards port 10120.
      out << "Host host" << host << "\n"
          << "    HostName host" << host << ".zone" << host % kWildcardBlocks << ".example.com\n"
          << "    User user" << host % 7 << "\n"
          << "    Port " << 2000 + host % 100 << "\n"
          << "    IdentityFile ~/.ssh/id_" << host % 5 << "\n";
      if (host % 10 == 0) out << "    LocalForward " << 10000 + host << " localhost:80\n";
    }
  }
  std::ofstream main(dir / "config");
  for (int w = 0; w < kWildcardBlocks / 2; ++w) main << "Host *.zone" << w << "\n    ProxyJump bastion" << w << "\n";
  main << "Host *\n    Include " << (dir / "hosts").string() << "/*.conf\n";
  for (int w = kWildcardBlocks / 2; w < kWildcardBlocks - 1; ++w) {
    // The question mark stands for one character: for w = 10 the block covers host100 to host108,
    // and the negated pattern leaves out host109.
    main << "Host host" << w << "? !host" << w << "9\n    ServerAliveInterval 30\n";
  }
  // ssh keeps the first value it finds for an option, so this user applies only where no earlier
  // block set one. The included hosts all set their own, and the block must stay last for that to
  // hold.
  main << "Host *\n    User fallback\n";
  return dir / "config";
}

}  // namespace

int main() {
  bench::BenchState bench_state("import");
  auto& state = bench_state.state;
  const auto& personal = bench_state.personal;
  const auto& me = bench_state.me;
  const auto& dir = bench_state.dir;
  block_on(state.db->with([&](db::Connection& c) {
    c.execute_script("BEGIN");
    for (int i = 0; i < kStored; ++i) {
      c.execute(
          "INSERT INTO connections (id, team_id, name, host, port, username, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, 1, 1)",
          new_ulid_string(), personal, "stored " + std::to_string(i), "host" + std::to_string(i * 2) + ".example.com",
          22, "user" + std::to_string(i % 7));
    }
    c.execute_script("DELETE FROM oplog_outbox; COMMIT");
  }));
  const auto config = write_config(dir / "ssh");

  NullShell shell;
  Dispatcher d(state, shell);
  register_commands(d);

  std::vector<double> preview_times;
  Json candidates;
  std::size_t warnings = 0;
  for (int round = 0; round < 15; ++round) {
    auto started = std::chrono::steady_clock::now();
    auto [ok, text] = call(d, "preview_import", {{"source", "ssh_config"}, {"path", config.string()}});
    preview_times.push_back(bench::seconds_since(started));
    if (!ok) {
      std::printf("preview_import failed: %s\n", text.c_str());
      return 1;
    }
    auto preview = Json::parse(text);
    // Parsing is outside the timed span; each round overwrites the candidates, and the last set is
    // used below.
    candidates = preview["candidates"];
    warnings = preview["warnings"].size();
  }
  std::printf(
      "preview_import, %d hosts (%zu candidates, %zu warnings) in %d included files and %d wildcard "
      "blocks, over %d stored connections: median %.1f ms over %zu calls\n",
      kHosts, candidates.size(), warnings, kFiles, kWildcardBlocks, kStored, bench::median(preview_times) * 1000,
      preview_times.size());

  const std::string last = "host" + std::to_string(kHosts - 1);
  std::vector<double> ssh_times;
  for (int round = 0; round < 15; ++round) {
    auto started = std::chrono::steady_clock::now();
    const int rc = run({"ssh", "-G", "-F", config.string(), last});
    ssh_times.push_back(bench::seconds_since(started));
    if (rc != 0) {
      std::printf("ssh -G failed (%d)\n", rc);
      // Emptying the list skips the report below, so a partial set of runs is not printed as a
      // median.
      ssh_times.clear();
      break;
    }
  }
  if (!ssh_times.empty()) {
    std::printf("ssh -G -F of the last host (%s), the process included: median %.1f ms over %zu runs\n", last.c_str(),
                bench::median(ssh_times) * 1000, ssh_times.size());
  }

  Json batch = Json::array();
  // The preview has to yield at least kApplied candidates; indexing past the end of a non-const
  // array makes the JSON library fill it with nulls.
  for (int i = 0; i < kApplied; ++i) batch.push_back(candidates[i]);
  std::vector<double> apply_times;
  for (int round = 0; round < 5; ++round) {
    // A new workspace each round keeps the connections applied in one round out of the workspace
    // of the next. Its rows and the request are made before the clock starts.
    auto team = new_ulid_string();
    block_on(state.db->execute(
        "INSERT INTO teams (team_id, name, is_personal, key_version, created_at, updated_at) VALUES (?, ?, 0, 1, 1, 1)",
        team, "bench " + std::to_string(round)));
    block_on(state.db->execute(
        "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at, "
        "updated_at) VALUES (?, ?, 'me', 'ADMIN', x'00', x'00', 1, 1)",
        team, me.user_id));
    // The two tag strings stay a JSON array: the library turns a braced list into an object only
    // when every item is itself a pair starting with a string.
    Json request = {{"teamId", team}, {"candidates", batch}, {"extraTags", {"imported", "env:bench"}}};
    auto started = std::chrono::steady_clock::now();
    auto [ok, text] = call(d, "apply_import", {{"request", request}});
    apply_times.push_back(bench::seconds_since(started));
    if (!ok) {
      std::printf("apply_import failed: %s\n", text.c_str());
      return 1;
    }
  }
  std::printf(
      "apply_import, %d candidates with 2 extra tags and jump hosts, signing included: median %.1f ms over "
      "%zu calls\n",
      kApplied, bench::median(apply_times) * 1000, apply_times.size());

  bench_state.finish();
  return 0;
}
