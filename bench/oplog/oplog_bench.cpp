// Flush throughput (10,000 connection inserts signed in one flush) and the access rules over a
// shared workspace of 10,000 operations from 5 members.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/ulid.hpp"
#include "db/database.hpp"
#include "oplog/access.hpp"
#include "oplog/flush.hpp"
#include "oplog/hlc.hpp"
#include "oplog/store.hpp"
#include "oplog/team_id.hpp"
#include "vault/identity.hpp"
#include "vault/vault.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kOps = 10'000;
constexpr int kRuns = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Scratch {
  fs::path dir;
  std::shared_ptr<db::Pool> pool;
  explicit Scratch(int run) {
    dir = fs::temp_directory_path() / fmt::format("sc-bench-oplog-{}-{}", ::getpid(), run);
    fs::remove_all(dir);
    fs::create_directories(dir);
    pool = block_on(db::open_database(dir / "spindlecrest.db"));
  }
  ~Scratch() {
    block_on(pool->close());
    fs::remove_all(dir);
  }
};

db::Blob blob(ByteView b) { return db::Blob(b.begin(), b.end()); }

double flush_run(int run) {
  Scratch s(run);
  Identity me = generate_identity(new_ulid_string(), new_ulid_string());
  auto vault = new_vault();
  vault->unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret()));
  block_on(s.pool->with([&](db::Connection& c) {
    c.execute("DELETE FROM oplog_outbox");
    auto team = c.query("SELECT team_id FROM teams WHERE is_personal = 1").at(0).get<std::string>(0);
    c.execute("BEGIN IMMEDIATE");
    for (int i = 0; i < kOps; ++i) {
      c.execute("INSERT INTO connections (id, team_id, name, host, port, notes, created_at, updated_at)"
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

double validity_run(int run) {
  Scratch s(100 + run);
  std::vector<Identity> members;
  for (int i = 0; i < 5; ++i) members.push_back(generate_identity(new_ulid_string(), new_ulid_string()));
  const std::string team = oplog::new_team_id(members[0].signing_key.span());
  std::uint64_t ms = 1'000;
  auto make = [&](const Identity& by, std::string table, std::string record, const Json& payload) {
    oplog::Op op;
    op.op_id = new_ulid_string();
    op.team_id = team;
    op.target_table = std::move(table);
    op.record_id = std::move(record);
    op.action = "UPDATE";
    op.payload_json = payload.dump();
    op.hlc = oplog::format_hlc({ms++, 0, by.device_id});
    op.author_user_id = by.user_id;
    op.author_device_id = by.device_id;
    auto sig = by.sign(op.signing_bytes());
    op.signature.assign(sig.begin(), sig.end());
    return op;
  };
  auto member_row = [](const Identity& who, const char* role) {
    return Json{{"display_name", who.user_id}, {"ed25519_pubkey", to_hex_upper(who.signing_key.span())},
                {"is_deleted", 0}, {"role", role}, {"x25519_pubkey", to_hex_upper(who.encryption_key.span())}};
  };
  std::vector<oplog::Op> ops;
  ops.push_back(make(members[0], "team_members", members[0].user_id, member_row(members[0], "ADMIN")));
  for (int i = 1; i < 5; ++i) {
    ops.push_back(make(members[0], "team_members", members[i].user_id, member_row(members[i], "EDITOR")));
  }
  while (ops.size() < kOps) {
    const Identity& by = members[ops.size() % 5];
    ops.push_back(make(by, "connections", new_ulid_string(), {{"notes", "n"}}));
  }
  double elapsed = 0;
  block_on(s.pool->with([&](db::Connection& c) {
    c.execute("BEGIN IMMEDIATE");
    for (const auto& op : ops) oplog::insert_op(c, op, std::string_view("PEER"));
    auto start = Clock::now();
    auto outcome = oplog::check_validity(c, team, 0, true);
    elapsed = ms_since(start);
    if (outcome.changed.size() != kOps) throw std::runtime_error("unexpected validity outcome");
    c.execute("COMMIT");
  }));
  return elapsed;
}

}  // namespace

int main() {
  double best_flush = 1e18, best_validity = 1e18;
  for (int run = 0; run < kRuns; ++run) {
    best_flush = std::min(best_flush, flush_run(run));
    best_validity = std::min(best_validity, validity_run(run));
  }
  fmt::print("flush: {} outbox rows signed and written in one flush: {:.1f} ms, {:.0f} operations/s (best of {})\n",
             kOps, best_flush, kOps / (best_flush / 1000.0), kRuns);
  fmt::print("check_validity: shared workspace, {} operations from 5 members, full recheck: {:.1f} ms (best of {})\n",
             kOps, best_validity, kRuns);
  Runtime::get().stop();
  return 0;
}
