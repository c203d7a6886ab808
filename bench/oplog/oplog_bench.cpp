// Flush throughput (10,000 connection inserts signed in one flush), the access rules over a
// shared workspace of 10,000 operations from 5 members, and applying remote batches: editor
// connection inserts into a fresh device's team, and one page holding a member change into a
// workspace of 100,000 operations (only what the change can affect is decided again), and the
// checks that follow 4,000 removals that do not count.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/ulid.hpp"
#include "db/database.hpp"
#include "oplog/access.hpp"
#include "oplog/apply.hpp"
#include "oplog/flush.hpp"
#include "oplog/hlc.hpp"
#include "oplog/store.hpp"
#include "oplog/team_id.hpp"
#include "support/migrated_db.hpp"
#include "vault/identity.hpp"
#include "vault/vault.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times the operation log's flush, its validity check and its handling of remote batches, each run
// on a newly migrated database. Script plays the members of one workspace and signs their
// operations; the run functions either insert these straight into the store and check them, or
// pass them to apply_remote_ops as if a peer had sent them. Setup stays outside the clock, and all
// but bogus_removals_run throw when the resulting count is wrong. main repeats each measurement
// kRuns times and keeps the fastest.
constexpr int kOps = 10'000;
constexpr int kRuns = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Operations of one shared workspace, signed by its members, with increasing timestamps.
struct Script {
  std::vector<Identity> members;
  std::string team;
  // Time given to the next operation that make builds, shared by all members.
  std::uint64_t ms = 1'000;

  explicit Script(int count) {
    for (int i = 0; i < count; ++i) members.push_back(generate_identity(new_ulid_string(), new_ulid_string()));
    // The team id is made from the first member's signing key, which is why members[0] acts as
    // founder everywhere below.
    team = oplog::new_team_id(members[0].signing_key.span());
  }

  oplog::Op make(const Identity& by, std::string table, std::string record, std::string action, const Json& payload) {
    oplog::Op op;
    op.op_id = new_ulid_string();
    op.team_id = team;
    op.target_table = std::move(table);
    op.record_id = std::move(record);
    op.action = std::move(action);
    op.payload_json = payload.dump();
    // Each call takes a later millisecond than the one before, whoever signs, so the order of the
    // make calls is also the timestamp order and the 0 beside it never has to change.
    op.hlc = oplog::format_hlc({ms++, 0, by.device_id});
    op.author_user_id = by.user_id;
    op.author_device_id = by.device_id;
    // Signing comes last because signing_bytes() is computed from the operation as it stands, so
    // the fields have to be filled in first.
    auto sig = by.sign(op.signing_bytes());
    op.signature.assign(sig.begin(), sig.end());
    return op;
  }

  // The founder's own row, then every other member as EDITOR.
  std::vector<oplog::Op> membership() {
    std::vector<oplog::Op> ops;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Identity& who = members[i];
      // The founder signs all the rows, its own included. Script(5) gives one ADMIN and four
      // EDITOR rows, stamped 1,000 to 1,004 when this is the first use of the script.
      ops.push_back(make(members[0], "team_members", who.user_id, "INSERT",
                         {{"created_at", 1},
                          {"display_name", who.user_id},
                          {"ed25519_pubkey", to_hex_upper(who.signing_key.span())},
                          {"is_deleted", 0},
                          {"role", i == 0 ? "ADMIN" : "EDITOR"},
                          {"x25519_pubkey", to_hex_upper(who.encryption_key.span())}}));
    }
    return ops;
  }

  // The index only varies the name and host: 300 gives server-300 at 10.0.1.44. The credential and
  // jump host stay null, so the operation refers to no other record.
  oplog::Op connection(const Identity& by, int i) {
    return make(by, "connections", new_ulid_string(), "INSERT",
                {{"created_at", 1},
                 {"credential_id", nullptr},
                 {"host", fmt::format("10.0.{}.{}", i / 256, i % 256)},
                 {"is_deleted", 0},
                 {"jump_host_id", nullptr},
                 {"name", fmt::format("server-{}", i)},
                 {"notes", "bench"},
                 {"port", 22},
                 {"port_forwards", "[]"},
                 {"username", nullptr}});
  }
};

// A device with an unlocked vault and an empty outbox.
std::shared_ptr<Vault> fresh_device(sc_test::MigratedDb& s) {
  // This user is not one of the Script's members, so everything applied later was written by
  // others.
  Identity me = generate_identity(new_ulid_string(), new_ulid_string());
  auto vault = new_vault();
  vault->unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret()));
  block_on(s.pool->execute("DELETE FROM oplog_outbox"));
  return vault;
}

// Editor inserts into a fresh device's team, in one batch.
double apply_run(int count) {
  sc_test::MigratedDb s("bench-oplog");
  auto vault = fresh_device(s);
  Script script(2);
  // Applied ahead of the clock, because the inserts below are signed by members[1] and need the
  // row that makes that member an EDITOR.
  block_on(oplog::apply_remote_ops(*s.pool, *vault, script.membership(), "PEER"));
  std::vector<oplog::Op> ops;
  for (int i = 0; i < count; ++i) ops.push_back(script.connection(script.members[1], i));
  auto start = Clock::now();
  auto outcome = block_on(oplog::apply_remote_ops(*s.pool, *vault, std::move(ops), "PEER"));
  double ms = ms_since(start);
  if (outcome.applied != static_cast<std::size_t>(count)) {
    throw std::runtime_error(fmt::format("applied {} of {}", outcome.applied, count));
  }
  return ms;
}

// A page of 500 with one member's rename into a workspace of 100,000 stored operations.
constexpr int kRecheckPage = 500;
// The first check of the stored workspace, which decides and verifies every operation: what each
// page with a member change cost when every such page re-checked the whole workspace.
double first_check_ms = 1e18;
// Returns the time of the page and also lowers first_check_ms as a side effect, so one costly
// setup yields two of the printed figures.
double recheck_page_run() {
  constexpr int kStored = 100'000;
  constexpr int kPage = kRecheckPage;
  sc_test::MigratedDb s("bench-oplog");
  auto vault = fresh_device(s);
  Script script(5);
  auto stored = script.membership();
  // The membership rows count towards the total: 5 of them and 99,995 connections, with the
  // authors taking turns.
  for (int i = 0; static_cast<int>(stored.size()) < kStored; ++i) {
    stored.push_back(script.connection(script.members[static_cast<std::size_t>(i) % 5], i));
  }
  block_on(s.pool->with([&](db::Connection& c) {
    c.execute("BEGIN IMMEDIATE");
    // Stores the operation directly instead of going through apply_remote_ops, which leaves the
    // deciding to the check that follows.
    for (const auto& op : stored) oplog::insert_op(c, op, std::string_view("PEER"));
    auto first = Clock::now();
    // Has to run before the page is applied, so that the page meets a workspace already decided.
    // The commit comes after the clock is read and is not in the figure.
    oplog::check_validity(c, script.team, 0, true);
    first_check_ms = std::min(first_check_ms, ms_since(first));
    c.execute("COMMIT");
  }));
  std::vector<oplog::Op> page;
  // Made after all the stored operations, which used 1,000 to 100,999, so this rename is stamped
  // 101,000 and nothing stored is later than it.
  page.push_back(script.make(script.members[2], "team_members", script.members[2].user_id, "UPDATE",
                             {{"display_name", "renamed"}}));
  for (int i = 0; static_cast<int>(page.size()) < kPage; ++i) {
    // Numbering continues from kStored, so names start at server-100000 and cannot repeat a stored
    // one, the last of which is server-99994. With the rename, 499 of these fill the page.
    page.push_back(script.connection(script.members[static_cast<std::size_t>(i) % 5], kStored + i));
  }
  auto start = Clock::now();
  auto outcome = block_on(oplog::apply_remote_ops(*s.pool, *vault, std::move(page), "PEER"));
  double ms = ms_since(start);
  if (outcome.applied != static_cast<std::size_t>(kPage)) {
    throw std::runtime_error(fmt::format("applied {} of {}", outcome.applied, kPage));
  }
  return ms;
}

// A Reader's 4,000 own renames and 4,000 unsigned "removals" of the founder, then one page of
// one connection edit and one page of one member rename: the two checks that follow.
struct BogusRun {
  double record_page = 0;
  double member_page = 0;
};
// Loads the two long series in one untimed page, then times two single-operation pages one after
// the other on the same database, so the second also meets what the first added.
BogusRun bogus_removals_run() {
  constexpr int kEach = 4'000;
  sc_test::MigratedDb s("bench-oplog");
  auto vault = fresh_device(s);
  Script script(3);  // founder, reader, and a stranger
  const Identity& reader = script.members[1];
  auto ops = script.membership();
  // Drops the third member's row, which leaves members[2] able to sign but without a place in the
  // team.
  ops.pop_back();
  Json row = Json::parse(ops[1].payload_json);
  row["role"] = "READER";
  // The changed role needs a new signature, so the row is built again and not edited in place. It
  // replaces the EDITOR row stamped 1,001 and takes the next free time, 1,003.
  ops[1] = script.make(script.members[0], "team_members", reader.user_id, "INSERT", row);
  block_on(oplog::apply_remote_ops(*s.pool, *vault, ops, "PEER"));
  std::vector<oplog::Op> page;
  for (int i = 0; i < kEach; ++i) {
    page.push_back(
        script.make(reader, "team_members", reader.user_id, "UPDATE", {{"display_name", fmt::format("r{}", i)}}));
  }
  // Puts every removal well after every rename: the renames run from 1,004 to 5,003, and the first
  // removal is stamped 105,004.
  script.ms += 100'000;
  for (int i = 0; i < kEach; ++i) {
    // Signed by members[2], who has no member row, and aimed at the founder.
    page.push_back(script.make(script.members[2], "team_members", script.members[0].user_id, "DELETE",
                               {{"is_deleted", 1}, {"seen_through", ""}}));
  }
  block_on(oplog::apply_remote_ops(*s.pool, *vault, std::move(page), "PEER"));
  BogusRun out;
  auto start = Clock::now();
  // The operation is built and signed inside the timed span, as is the one in the member page
  // below.
  block_on(oplog::apply_remote_ops(*s.pool, *vault, {script.connection(script.members[0], 0)}, "PEER"));
  out.record_page = ms_since(start);
  start = Clock::now();
  block_on(oplog::apply_remote_ops(
      *s.pool, *vault,
      {script.make(script.members[0], "team_members", reader.user_id, "UPDATE", {{"display_name", "again"}})}, "PEER"));
  out.member_page = ms_since(start);
  return out;
}

double flush_run() {
  sc_test::MigratedDb s("bench-oplog");
  Identity me = generate_identity(new_ulid_string(), new_ulid_string());
  auto vault = new_vault();
  vault->unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret()));
  block_on(s.pool->with([&](db::Connection& c) {
    // Clears what the new database had already queued, so that flush's return value can be
    // compared with exactly kOps.
    c.execute("DELETE FROM oplog_outbox");
    auto team = c.query("SELECT team_id FROM teams WHERE is_personal = 1").at(0).get<std::string>(0);
    c.execute("BEGIN IMMEDIATE");
    for (int i = 0; i < kOps; ++i) {
      // The outbox is not written here directly: these inserts queue the rows that flush then
      // signs.
      c.execute(
          "INSERT INTO connections (id, team_id, name, host, port, notes, created_at, updated_at)"
          " VALUES (?, ?, ?, ?, 22, 'bench', 1, 1)",
          new_ulid_string(), team, fmt::format("server-{}", i), fmt::format("10.0.{}.{}", i / 256, i % 256));
    }
    c.execute("COMMIT");
  }));
  auto start = Clock::now();
  std::size_t written = block_on(oplog::flush(*s.pool, *vault));
  double ms = ms_since(start);
  if (written != kOps) throw std::runtime_error(fmt::format("flush wrote {} operations", written));
  return ms;
}

// Needs no vault, since the operations arrive already signed and are put straight into the store.
double validity_run() {
  sc_test::MigratedDb s("bench-oplog");
  Script script(5);
  std::vector<oplog::Op> ops = script.membership();
  while (ops.size() < kOps) {
    const Identity& by = script.members[ops.size() % 5];
    // Each update names a new record that has no INSERT, and the check is still expected to report
    // it. The membership rows count too, so 9,995 of these bring the total to kOps.
    ops.push_back(script.make(by, "connections", new_ulid_string(), "UPDATE", {{"notes", "n"}}));
  }
  double elapsed = 0;
  block_on(s.pool->with([&](db::Connection& c) {
    c.execute("BEGIN IMMEDIATE");
    for (const auto& op : ops) oplog::insert_op(c, op, std::string_view("PEER"));
    // Starts after the inserts and stops before the commit, so only the check itself is measured.
    auto start = Clock::now();
    auto outcome = oplog::check_validity(c, script.team, 0, true);
    elapsed = ms_since(start);
    if (outcome.changed.size() != kOps) throw std::runtime_error("unexpected validity outcome");
    c.execute("COMMIT");
  }));
  return elapsed;
}

}  // namespace

int main() {
  // Larger than any real run in milliseconds, so the first std::min always takes a measured value.
  // The fastest run is kept because other load on the machine can only add time.
  double best_flush = 1e18, best_validity = 1e18;
  for (int run = 0; run < kRuns; ++run) {
    best_flush = std::min(best_flush, flush_run());
    best_validity = std::min(best_validity, validity_run());
  }
  // Dividing by 1000 turns milliseconds into seconds: a best run of 500 ms would print 20,000
  // operations/s.
  fmt::print("flush: {} outbox rows signed and written in one flush: {:.1f} ms, {:.0f} operations/s (best of {})\n",
             kOps, best_flush, kOps / (best_flush / 1000.0), kRuns);
  fmt::print("check_validity: shared workspace, {} operations from 5 members, full recheck: {:.1f} ms (best of {})\n",
             kOps, best_validity, kRuns);
  // Two sizes ten times apart show whether the cost per operation stays level as the batch grows.
  for (int count : {1'000, 10'000}) {
    double best = 1e18;
    for (int run = 0; run < kRuns; ++run) best = std::min(best, apply_run(count));
    fmt::print(
        "apply_remote_ops: {} editor connection inserts into a fresh device's team: {:.1f} ms, {:.0f} operations/s"
        " (best of {})\n",
        count, best, count / (best / 1000.0), kRuns);
  }
  double best_page = 1e18;
  for (int run = 0; run < kRuns; ++run) best_page = std::min(best_page, recheck_page_run());
  fmt::print(
      "apply_remote_ops: a {}-operation page with one member change into a workspace of 100000 operations"
      " (a rename: no older operation decided again): {:.1f} ms (best of {})\n",
      kRecheckPage, best_page, kRuns);
  fmt::print(
      "check_validity: the same workspace's first full check, every signature verified: {:.1f} ms (best of {})\n",
      first_check_ms, kRuns);
  BogusRun bogus{1e18, 1e18};
  for (int run = 0; run < kRuns; ++run) {
    auto r = bogus_removals_run();
    // The two fields are minimised separately, so the printed pair can come from different runs.
    bogus.record_page = std::min(bogus.record_page, r.record_page);
    bogus.member_page = std::min(bogus.member_page, r.member_page);
  }
  fmt::print(
      "apply_remote_ops: after 4000 removals that do not count (and 4000 member renames), a one-operation record"
      " page: {:.1f} ms, a one-operation member page: {:.1f} ms (best of {})\n",
      bogus.record_page, bogus.member_page, kRuns);
  // Comes after the last run, when the databases and vaults of all the runs have gone out of
  // scope.
  Runtime::get().stop();
  return 0;
}
