// list_activity over a log of 100,000 signed operations from 5 members in 3 workspaces, through
// the dispatcher on a real file: the whole feed (limit 500) and one connection's history
// (limit 30); medians, then the same without the feed's indexes for comparison.
#include <cstdio>
#include <string>
#include <vector>

#include "../db/bench_util.hpp"
#include "../dispatch_util.hpp"
#include "commands/registry.hpp"
#include "oplog/hlc.hpp"
#include "oplog/op.hpp"
#include "oplog/store.hpp"

using namespace spindlecrest;

namespace {

// Builds a log of signed operations directly in the database, then times list_activity with two
// sets of arguments, before and after dropping two indexes. Members, workspaces, tags and
// connections are made first, because the operations take their ids from them. All of it is
// written in one transaction, committed before the first timed call. The indexes are not put back,
// so the run that uses them has to come first.
constexpr int kOps = 100'000;
constexpr int kMembers = 5;
constexpr int kWorkspaces = 3;
constexpr int kConnectionsPerWorkspace = 1'000;
constexpr int kTagsPerWorkspace = 20;

struct Medians {
  double feed = 0;
  double history = 0;
};

// Appends one time per call to times and leaves the entry count of the last answer in entries. It
// stops at the first rejected call and returns false, which main turns into exit status 1.
bool timed(Dispatcher& d, const Json& args, int rounds, std::vector<double>& times, std::size_t& entries) {
  for (int round = 0; round < rounds; ++round) {
    auto started = std::chrono::steady_clock::now();
    auto [ok, text] = bench::call(d, "list_activity", args);
    times.push_back(bench::seconds_since(started));
    if (!ok) {
      std::printf("list_activity failed: %s\n", text.c_str());
      return false;
    }
    entries = Json::parse(text).size();
  }
  return true;
}

}  // namespace

int main() {
  bench::BenchState bench_state("activity");
  auto& state = bench_state.state;

  std::vector<Identity> members;
  // These identities are separate from the one BenchState unlocks, so no logged operation has this
  // device's user as its author.
  for (int m = 0; m < kMembers; ++m) members.push_back(generate_identity(new_ulid_string(), new_ulid_string()));
  // The list has to hold kWorkspaces ids, since the loops below index it up to that count. The
  // first is the Personal workspace, whose row already exists, so only the others are inserted.
  std::vector<std::string> workspaces{bench_state.personal, new_ulid_string(), new_ulid_string()};
  std::string history_id;

  block_on(state.db->with([&](db::Connection& c) {
    c.execute_script("BEGIN");
    for (int m = 0; m < kMembers; ++m) {
      const auto& who = members[m];
      c.execute(
          "INSERT OR REPLACE INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at,"
          " updated_at) VALUES (?, ?, ?, ?, 1, 1)",
          who.user_id, "member " + std::to_string(m),
          db::Blob(who.signing_key.bytes.begin(), who.signing_key.bytes.end()),
          db::Blob(who.encryption_key.bytes.begin(), who.encryption_key.bytes.end()));
    }
    std::vector<std::vector<std::string>> connections(kWorkspaces), tags(kWorkspaces);
    for (int w = 0; w < kWorkspaces; ++w) {
      if (w > 0) {
        c.execute(
            "INSERT INTO teams (team_id, name, key_version, created_by, created_at, updated_at)"
            " VALUES (?, ?, 1, ?, 1, 1)",
            workspaces[w], "team " + std::to_string(w), members[0].user_id);
      }
      for (int t = 0; t < kTagsPerWorkspace; ++t) {
        tags[w].push_back(new_ulid_string());
        c.execute("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES (?, ?, 'env', ?, 1, 1)",
                  tags[w].back(), workspaces[w], "v" + std::to_string(t));
      }
      for (int i = 0; i < kConnectionsPerWorkspace; ++i) {
        connections[w].push_back(new_ulid_string());
        c.execute(
            "INSERT INTO connections (id, team_id, name, host, created_at, updated_at) VALUES (?, ?, ?, 'h', 1, 1)",
            connections[w].back(), workspaces[w], "server " + std::to_string(i));
      }
    }
    // Operations 0, 3000, 6000 and so on up to 99000 fall on this connection. That makes 34, all
    // of them updates, so a limit of 30 leaves some out.
    history_id = connections[0][0];
    // Every tenth operation is a tag link, the rest connection updates with a secret-bearing field.
    for (int i = 0; i < kOps; ++i) {
      // The three divisors spread the log over workspaces, members and connections. Operation 3009
      // lands in workspace 0, with member 4 as author, on connection 3; since it ends in 9, it
      // links tag 9 to that connection.
      const int w = i % kWorkspaces;
      const auto& who = members[(i / 7) % kMembers];
      const auto& conn = connections[w][(i / kWorkspaces) % kConnectionsPerWorkspace];
      oplog::Op op;
      op.op_id = new_ulid_string();
      op.team_id = workspaces[w];
      if (i % 10 == 9) {
        op.target_table = "connection_tags";
        op.record_id = conn + ":" + tags[w][i % kTagsPerWorkspace];
        op.action = "INSERT";
        op.payload_json = R"({"is_deleted":0,"updated_at":1})";
      } else {
        op.target_table = "connections";
        op.record_id = conn;
        op.action = "UPDATE";
        op.payload_json = Json{{"name", "server"}, {"notes", std::to_string(i)}, {"encrypted_secret", "00ff"}}.dump();
      }
      // The time part grows by one with each operation and the counter stays 0, so no two
      // operations share a clock value.
      op.hlc = oplog::format_hlc({static_cast<std::uint64_t>(1'700'000'000'000 + i), 0, who.device_id});
      op.author_user_id = who.user_id;
      op.author_device_id = who.device_id;
      // Signing comes after the fields are filled in, because signing_bytes is taken from the
      // operation as it stands; changing a field it covers afterwards would leave a signature that
      // no longer matches.
      auto sig = who.sign(op.signing_bytes());
      op.signature.assign(sig.begin(), sig.end());
      oplog::insert_op(c, op, std::string_view("PEER"));
    }
    c.execute_script("DELETE FROM oplog_outbox; COMMIT");
  }));

  bench::NullShell shell;
  Dispatcher d(state, shell);
  register_commands(d);

  auto run = [&](const char* title) -> bool {
    std::vector<double> feed, history;
    std::size_t feed_entries = 0, history_entries = 0;
    // Both round counts are odd, so each median is a time that was really measured: the eighth of
    // 15 here and the sixteenth of 31 below.
    if (!timed(d, {{"limit", 500}}, 15, feed, feed_entries)) return false;
    if (!timed(d, {{"recordId", history_id}, {"limit", 30}}, 31, history, history_entries)) return false;
    std::printf("list_activity, %d operations, %d members, %d workspaces%s:\n", kOps, kMembers, kWorkspaces, title);
    std::printf("  feed (limit 500): median %.1f ms over %zu calls, %zu entries\n", bench::median(feed) * 1000,
                feed.size(), feed_entries);
    std::printf("  history of one connection (limit 30): median %.2f ms over %zu calls, %zu entries\n",
                bench::median(history) * 1000, history.size(), history_entries);
    return true;
  };
  if (!run("")) return 1;
  block_on(state.db->execute("DROP INDEX idx_oplog_hlc"));
  block_on(state.db->execute("DROP INDEX idx_oplog_record_id"));
  if (!run(", without the feed's indexes")) return 1;

  bench_state.finish();
  return 0;
}
