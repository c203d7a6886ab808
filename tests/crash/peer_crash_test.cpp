// The test host killed with SIGKILL while it applies what another test host sent: a pairing grant,
// and a pulled workspace log of 5,000 operations. After each restart nothing is half-applied (the
// records are what their operations say, the device is either the other user's or still its own),
// every acknowledged write of its own is there, and the next sync brings it level.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "host_process.hpp"

namespace fs = std::filesystem;
using sc_test::Client;
using sc_test::HostProcess;
using sc_test::HostReply;
using spindlecrest::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "correct horse battery";
// What the device logs once the other's grant has arrived, before it applies it.
constexpr const char* kGrantArrived = ": identity received";

// A tenth of the crash test's kills, three at least.
int rounds() {
  const char* v = std::getenv("SC_CRASH_CYCLES");
  const int n = v != nullptr ? std::atoi(v) / 10 : 0;
  return n >= 3 ? n : 3;
}

Json must(const HostProcess& host, const std::string& command, const Json& args) {
  Client client(host.url(), host.token());
  const HostReply a = client.call(command, args);
  if (!a.reached || !a.ok) throw std::runtime_error(command + " failed: " + (a.reached ? a.body.dump() : "no answer"));
  return a.body;
}

void online(const HostProcess& host) { must(host, "net_configure", {{"settings", {{"enabled", true}, {"port", 0}}}}); }

// Until the host's node is up; 30 s at most.
void wait_online(const HostProcess& host) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (must(host, "net_status", Json::object()).at("state") != "online") {
    if (Clock::now() > deadline) throw std::runtime_error("the host did not come online");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string share_address(const HostProcess& host) {
  return must(host, "net_status", Json::object()).at("shareAddress").get<std::string>();
}

// One number from the stopped host's file.
// With `peer`, that file is attached as "peer".
std::int64_t number(const fs::path& file, const std::string& sql, const std::string& arg = "",
                    const fs::path& peer = {}) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 10000);
  if (!peer.empty()) {
    const std::string attach = "ATTACH '" + peer.string() + "' AS peer";
    sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* st = nullptr;
  std::int64_t out = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    if (!arg.empty()) sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The workspace's operations in `from`'s file that `to`'s file lacks.
std::int64_t missing_operations(const fs::path& to, const fs::path& from, const std::string& team) {
  return number(to,
                "SELECT count(*) FROM (SELECT 1 FROM peer.operations_log p WHERE p.team_id = ?1 AND NOT EXISTS "
                "(SELECT 1 FROM main.operations_log m WHERE m.op_id = p.op_id))",
                team, from);
}

std::set<std::string> connection_ids(const HostProcess& host, const std::string& team) {
  std::set<std::string> out;
  for (const auto& c : must(host, "list_connections", {{"teamId", team}})) out.insert(c.at("id").get<std::string>());
  return out;
}

// The host's log file.
fs::path log_of(const fs::path& home) { return home / "state" / "com.spindlecrest.app" / "logs" / "spindlecrest.log"; }

std::size_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

// Until `text` is in `file` past `offset`, or `done` is ready, or 30 s pass; true when it came.
template <class Future>
bool wait_for_line(const fs::path& file, std::size_t offset, const std::string& text, Future& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    const std::string added{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (added.find(text) != std::string::npos) return true;
    if (done.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return false;
  }
  return false;
}

// Calls `command` on a thread; once the host has logged `mark` (none: at once), kills it at a
// random moment in [0, `window`].
HostReply killed_during(std::unique_ptr<HostProcess>& host, const fs::path& home, const std::string& command,
                        const Json& args, const std::string& mark, std::chrono::milliseconds window,
                        std::mt19937& rng) {
  const std::size_t offset = size_of(log_of(home));
  auto call = std::async(std::launch::async, [&host, command, args] {
    Client client(host->url(), host->token());
    return client.call(command, args);
  });
  if (!mark.empty()) wait_for_line(log_of(home), offset, mark, call);
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (window.count() + 1)));
  host->kill_now();
  return call.get();
}

}  // namespace

// A device paired while it applies the grant: after the restart it is the other user's device
// with all of it, or still its own with its data, and then pairs.
TEST(PeerCrash, KilledWhileApplyingAPairingGrant) {
  const fs::path root = sc_test::new_home_root("crash-pair");
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::printf("pairing: %d rounds, seed %u\n", rounds(), seed);
  HostProcess a(sc_test::test_host_binary(), root / "a");
  must(a, "setup_identity", {{"password", nullptr}});
  online(a);
  wait_online(a);
  const std::string share_a = share_address(a);
  const std::string node_a = share_a.substr(0, share_a.find('@'));
  const std::string user_a = must(a, "get_profile", Json::object()).at("userId").get<std::string>();

  std::chrono::milliseconds window{0};
  int paired_at_kill = 0;
  for (int round = 0; round <= rounds() && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path home = root / ("b" + std::to_string(round));
    auto b = std::make_unique<HostProcess>(sc_test::test_host_binary(), home);
    must(*b, "setup_identity", {{"password", kPassword}});
    const std::string own_user = must(*b, "get_profile", Json::object()).at("userId").get<std::string>();
    const std::string mine =
        must(*b, "create_connection", {{"input", {{"name", "mine"}, {"host", "b.test"}}}}).at("id").get<std::string>();
    online(*b);
    wait_online(*b);
    must(*b, "add_peer", {{"address", share_a}});
    const auto pair_args = [&] {
      const std::string code = must(a, "show_pairing_code", Json::object()).at("code").get<std::string>();
      return Json{{"nodeId", node_a}, {"code", code}, {"keepData", true}, {"password", kPassword}};
    };
    if (round == 0) {
      // The first round pairs whole and measures how long the grant takes to apply once it has
      // arrived: the later kills fall within one and a half times that.
      const std::size_t offset = size_of(log_of(home));
      auto call = std::async(std::launch::async, [&] { return must(*b, "pair_device", pair_args()); });
      EXPECT_TRUE(wait_for_line(log_of(home), offset, kGrantArrived, call));
      const auto arrived = Clock::now();
      call.get();
      window = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrived) * 3 / 2;
      std::printf("pairing: the grant takes %lld ms to apply\n", static_cast<long long>(window.count() * 2 / 3));
      continue;
    }
    const HostReply answer = killed_during(b, home, "pair_device", pair_args(), kGrantArrived, window, rng);

    b = std::make_unique<HostProcess>(sc_test::test_host_binary(), home);
    // Either way the identity opens with the password.
    if (must(*b, "key_status", Json::object()).at("state") == "locked") must(*b, "unlock", {{"password", kPassword}});
    EXPECT_EQ(must(*b, "key_status", Json::object()).at("state"), "unlocked");
    const std::string user = must(*b, "get_profile", Json::object()).at("userId").get<std::string>();
    if (answer.reached && answer.ok) {
      EXPECT_EQ(user, user_a) << "an answered pairing was lost";
    }
    if (user == user_a) {
      ++paired_at_kill;
    } else {
      EXPECT_EQ(user, own_user) << "the device is neither its own nor the other's";
    }
    // Its own connection is kept either way.
    bool found = false;
    for (const auto& c : must(*b, "list_connections", Json::object())) found = found || c.at("id") == mine;
    EXPECT_TRUE(found) << "the device's own connection is gone";
    if (user != user_a) {
      wait_online(*b);
      must(*b, "add_peer", {{"address", share_a}});
      must(*b, "pair_device", pair_args());
      EXPECT_EQ(must(*b, "get_profile", Json::object()).at("userId"), user_a);
    }
  }
  std::printf("pairing: %d rounds, %d of the kills came after the grant had been applied\n", rounds(), paired_at_kill);
  if (!HasFailure()) fs::remove_all(root);
}

namespace {

// 1,250 hosts with three tags each: 5,000 operations and the three tags'.
Json team_import(const HostProcess& host, const std::string& team, int round) {
  std::string config;
  for (int i = 0; i < 1250; ++i) {
    config += "Host r" + std::to_string(round) + "-" + std::to_string(i) + "\n  HostName h" + std::to_string(i) + ".r" +
              std::to_string(round) + ".test\n";
  }
  const Json preview = must(host, "preview_import", {{"source", "ssh_config"}, {"content", config}});
  const std::string r = "r" + std::to_string(round);
  return {{"teamId", team}, {"candidates", preview.at("candidates")}, {"extraTags", {r + "-a", r + "-b", r + "-c"}}};
}

// The workspace's records against its operations in the stopped host's file: every connection and
// tag link whose operations arrived is there, and none without them.
void expect_whole(const fs::path& file, const std::string& team) {
  const auto rows = number(file, "SELECT count(*) FROM connections WHERE team_id = ?", team);
  const auto inserted = number(file,
                               "SELECT count(DISTINCT record_id) FROM operations_log WHERE team_id = ? AND "
                               "target_table = 'connections' AND action = 'INSERT'",
                               team);
  EXPECT_EQ(rows, inserted) << "connections unlike their operations";
  const auto links = number(file,
                            "SELECT count(*) FROM connection_tags WHERE connection_id IN "
                            "(SELECT id FROM connections WHERE team_id = ?)",
                            team);
  const auto link_ops = number(file,
                               "SELECT count(DISTINCT record_id) FROM operations_log WHERE team_id = ? AND "
                               "target_table = 'connection_tags' AND action = 'INSERT'",
                               team);
  EXPECT_EQ(links, link_ops) << "tag links unlike their operations";
  EXPECT_EQ(number(file, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
}

}  // namespace

// A teammate killed while it applies a pulled log of 5,000 new operations: after the restart the
// workspace holds exactly what its operations say, its own answered writes are there, and the next
// sync brings it level with the other device.
TEST(PeerCrash, KilledWhileApplyingAPulledPage) {
  const fs::path root = sc_test::new_home_root("crash-pull");
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::printf("pull: %d rounds, seed %u\n", rounds(), seed);
  HostProcess a(sc_test::test_host_binary(), root / "a");
  must(a, "setup_identity", {{"password", nullptr}});
  online(a);
  wait_online(a);
  const fs::path home = root / "b";
  auto b = std::make_unique<HostProcess>(sc_test::test_host_binary(), home);
  must(*b, "setup_identity", {{"password", nullptr}});
  online(*b);
  wait_online(*b);
  const std::string team =
      must(a, "create_team", {{"name", "Ops"}, {"description", ""}}).at("teamId").get<std::string>();
  const std::string link =
      must(a, "create_invite", {{"teamId", team}, {"role", "EDITOR"}, {"hours", 1}}).at("token").get<std::string>();
  must(*b, "join_team", {{"token", link}});
  must(*b, "add_peer", {{"address", share_address(a)}});
  must(a, "add_peer", {{"address", share_address(*b)}});

  std::chrono::milliseconds window{0};
  std::set<std::string> acknowledged;
  long killed_mid_pull = 0;
  for (int round = 0; round <= rounds() && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    must(a, "apply_import", {{"request", team_import(a, team, round)}});
    acknowledged.insert(
        must(*b, "create_connection", {{"input", {{"name", "own " + std::to_string(round)}, {"host", "own.test"}}}})
            .at("id")
            .get<std::string>());
    if (round == 0) {
      const auto started = Clock::now();
      must(*b, "sync_now", Json::object());
      window = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started) * 3 / 2;
      std::printf("pull: a whole pull of the page takes %lld ms\n", static_cast<long long>(window.count() * 2 / 3));
    } else {
      const auto before = missing_operations(sc_test::library_of(home), sc_test::library_of(root / "a"), team);
      const HostReply answer = killed_during(b, home, "sync_now", Json::object(), "", window, rng);
      expect_whole(sc_test::library_of(home), team);
      const auto after = missing_operations(sc_test::library_of(home), sc_test::library_of(root / "a"), team);
      if (after > 0 && after < before) ++killed_mid_pull;
      if (answer.reached && answer.ok) {
        EXPECT_EQ(after, 0) << "an answered pull was lost";
      }
      b = std::make_unique<HostProcess>(sc_test::test_host_binary(), home);
      wait_online(*b);
      must(*b, "sync_now", Json::object());
    }
    std::set<std::string> own;
    for (const auto& c : must(*b, "list_connections", Json::object())) own.insert(c.at("id").get<std::string>());
    for (const auto& id : acknowledged)
      EXPECT_TRUE(own.contains(id)) << "acknowledged connection " << id << " is missing";
    EXPECT_EQ(connection_ids(*b, team), connection_ids(a, team)) << "the sync after the restart left the devices apart";
  }
  b.reset();
  expect_whole(sc_test::library_of(home), team);
  std::printf("pull: %d rounds, %ld kills with part of the log applied\n", rounds(), killed_mid_pull);
  if (!HasFailure()) fs::remove_all(root);
}
