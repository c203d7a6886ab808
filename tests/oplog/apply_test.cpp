// Applying batches from other devices: refusals, forged and replayed operations, concurrent role
// changes, records that cannot be written, tag merges and convergence whatever the arrival order.
#include <algorithm>
#include <random>
#include <regex>

#include "support/devices.hpp"

namespace sc_test {
namespace {

// An operation with the payload exactly as written, signed by `who`.
Op raw_op(const Identity& who, const std::string& team, const std::string& table, const std::string& record,
          const std::string& action, const std::string& payload, std::uint64_t ms) {
  Op o;
  o.op_id = new_ulid_string();
  o.team_id = team;
  o.target_table = table;
  o.record_id = record;
  o.action = action;
  o.payload_json = payload;
  o.hlc = format_hlc({ms, 0, who.device_id});
  o.author_user_id = who.user_id;
  o.author_device_id = who.device_id;
  auto sig = who.sign(o.signing_bytes());
  o.signature.assign(sig.begin(), sig.end());
  return o;
}

void resign(Op& o, const Identity& who) {
  auto sig = who.sign(o.signing_bytes());
  o.signature.assign(sig.begin(), sig.end());
}

std::string connection_payload(const std::string& name) {
  return Json{{"created_at", 1}, {"host", "h"}, {"name", name}}.dump();
}

TEST(Apply, RefusalsCarryTheirReasonAndNeverFailTheBatch) {
  Device d("apply-refusals");
  // This user's other device writes to the Personal workspace, whose key it holds.
  Identity twin = identity_from_secret(d.user(), "D2", d.me.secret());
  d.exec(
      "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at)"
      " VALUES (?, 1, ?, x'00', ?, 1)",
      d.personal, d.user(), d.user());
  Identity stranger = generate_identity(new_ulid_string(), "D3");
  Identity keyless = generate_identity(new_ulid_string(), "D4");
  d.add_user(keyless, "No key");
  const std::string P = d.personal;
  const std::uint64_t ms = 5000;
  const std::uint64_t far = static_cast<std::uint64_t>(now_ms()) + 86'400'001 + 60'000;

  Op good = raw_op(twin, P, "connections", "C1", "INSERT", connection_payload("web"), ms);
  Op forged = raw_op(twin, P, "connections", "C2", "INSERT", connection_payload("x"), ms);
  forged.payload_json = connection_payload("y");
  Op other_node = raw_op(twin, P, "connections", "C3", "INSERT", connection_payload("x"), ms);
  other_node.hlc = format_hlc({ms, 0, "OTHER"});
  resign(other_node, twin);

  struct Case {
    Op op;
    std::string reason;
  } cases[] = {
      {raw_op(twin, P, "connections", "C4", "MOVE", "{}", ms), "unknown action MOVE"},
      {raw_op(twin, P, "users", "U1", "INSERT", "{}", ms), "unknown table users"},
      {raw_op(twin, P, "connections", "", "INSERT", "{}", ms), "missing ids"},
      {raw_op(stranger, P, "connections", "C5", "INSERT", "{}", ms), "unknown author"},
      {forged, "bad signature"},
      {raw_op(twin, P, "connections", "C6", "INSERT", "{}", 0), ""},  // hlc replaced below
      {other_node, "timestamp is from another device"},
      {raw_op(twin, P, "connections", "C7", "INSERT", "[1]", ms), "payload is not a JSON object"},
      {raw_op(twin, P, "connections", "C7", "INSERT",
              R"({"notes":)" + std::string(100, '[') + std::string(100, ']') + "}", ms),
       "payload is not a JSON object"},
      {raw_op(twin, P, "tags", "T1", "UPDATE", R"({"colour":"red"})", ms), "unknown field colour"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"port":"22"})", ms), "wrong type for field port"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"port":22.5})", ms), "wrong type for field port"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"port":1e3})", ms), "wrong type for field port"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"port":9223372036854775808})", ms),
       "wrong type for field port"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"port":true})", ms), "wrong type for field port"},
      {raw_op(twin, P, "connections", "C8", "UPDATE", R"({"notes":null})", ms), "wrong type for field notes"},
      {raw_op(twin, P, "credentials", "K1", "UPDATE", R"({"cred_type":"SSH"})", ms),
       "invalid value for field cred_type"},
      {raw_op(twin, P, "credentials", "K1", "UPDATE", R"({"encrypted_secret":"abc"})", ms),
       "wrong type for field encrypted_secret"},
      {raw_op(twin, P, "connection_tags", "C1:T1", "INSERT", R"({"connection_id":"C1","tag_id":"T2"})", ms),
       "record id doesn't match the record"},
      {raw_op(twin, P, "connection_tags", "C1:T1", "INSERT", R"({"connection_id":"C1"})", ms),
       "record id doesn't match the record"},
      {raw_op(twin, P, "team_keys", "8:U1", "INSERT", R"({"key_version":7,"recipient_user_id":"U1"})", ms),
       "record id doesn't match the record"},
      {raw_op(twin, P, "teams", "X", "UPDATE", R"({"name":"n"})", ms), "record id doesn't match the record"},
      {raw_op(twin, P, "team_members", d.user(), "UPDATE", R"({"display_name":"n"})", ms),
       "a Personal workspace has no members"},
      {raw_op(keyless, P, "connections", "C9", "INSERT", connection_payload("x"), ms),
       "the author isn't a member of this workspace"},
      {raw_op(twin, P, "connections", "C10", "INSERT", connection_payload("x"), far),
       fmt::format("timestamp {} is more than a day ahead of this device's clock", format_hlc({far, 0, "D2"}))},
  };
  cases[5].op.hlc = "00000000000A-0001-D2";
  resign(cases[5].op, twin);
  cases[5].reason = "invalid HLC timestamp \"00000000000A-0001-D2\"";

  std::vector<Op> batch{good};
  for (const auto& c : cases) batch.push_back(c.op);
  // Accepted alongside: a link that sets only is_deleted, a matching key copy, a copy of `good`.
  batch.push_back(raw_op(twin, P, "connection_tags", "C1:T1", "UPDATE", R"({"is_deleted":1})", ms));
  batch.push_back(
      raw_op(twin, P, "team_keys", "7:U1", "INSERT",
             R"({"created_at":1,"created_by":"U1","key_version":7,"recipient_user_id":"U1","wrapped_key":"00"})", ms));
  batch.push_back(good);

  auto out = d.apply(batch);
  EXPECT_EQ(out.applied, 3u);
  EXPECT_EQ(out.duplicates, 1u);
  ASSERT_EQ(out.rejected.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(out.rejected[i].first, cases[i].op.op_id) << i;
    EXPECT_EQ(out.rejected[i].second, cases[i].reason) << i;
  }
  EXPECT_EQ(d.scalar<std::string>("SELECT name FROM connections WHERE id = 'C1'"), "web");
  EXPECT_EQ(d.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE source_node = 'PEER'"), 3);
  EXPECT_EQ(d.count("oplog_outbox"), 0);

  auto again = d.apply({good});
  EXPECT_EQ(again.duplicates, 1u);
  EXPECT_EQ(again.applied, 0u);
}

TEST(Apply, ALockedVaultFailsTheBatchAndStoresNothing) {
  Device d("apply-locked");
  Identity twin = identity_from_secret(d.user(), "D2", d.me.secret());
  d.exec(
      "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at)"
      " VALUES (?, 1, ?, x'00', ?, 1)",
      d.personal, d.user(), d.user());
  auto locked = new_vault();
  Op op = raw_op(twin, d.personal, "connections", "C1", "INSERT", connection_payload("web"), 5000);
  try {
    block_on(apply_remote_ops(d.pool(), *locked, {op}, "PEER"));
    ADD_FAILURE() << "applied with a locked vault";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "crypto error: the vault is locked");
  }
  EXPECT_EQ(d.count("operations_log"), 0);
}

// A team written by script: founder A, editor B, reader R, and C, who is no member.
struct ScriptedTeam {
  Identity a = generate_identity(new_ulid_string(), "DA");
  Identity b = generate_identity(new_ulid_string(), "DB");
  Identity r = generate_identity(new_ulid_string(), "DR");
  Identity c = generate_identity(new_ulid_string(), "DC");
  std::string team = new_team_id(a.signing_key.span());

  Op member(const Identity& author, const Identity& who, const std::string& role, std::uint64_t ms) {
    return raw_op(author, team, "team_members", who.user_id, "INSERT", Remote::member_row(who, "n", role).dump(), ms);
  }
  Op member_update(const Identity& author, const Identity& who, const Json& fields, std::uint64_t ms) {
    return raw_op(author, team, "team_members", who.user_id, "UPDATE", fields.dump(), ms);
  }
  Op connection(const Identity& author, const std::string& id, const Json& fields, std::uint64_t ms) {
    return raw_op(author, team, "connections", id, "UPDATE", fields.dump(), ms);
  }
};

TEST(Apply, ForgedAndReplayedOperationsNeverCountInEitherOrder) {
  for (bool readmit_before : {true, false}) {
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(fmt::format("readmission {} the edit, {}", readmit_before ? "before" : "after",
                               reversed ? "reversed" : "in log order"));
      ScriptedTeam s;
      Op b1 = raw_op(s.b, s.team, "connections", "X", "INSERT", connection_payload("first"), 200);
      Op replay = b1;
      replay.op_id = new_ulid_string();
      Op forged = raw_op(s.b, s.team, "connections", "X", "UPDATE", R"({"host":"evil"})", 210);
      forged.payload_json = R"({"host":"evil2"})";
      Op claimed = raw_op(s.c, s.team, "connections", "X", "UPDATE", R"({"host":"claimed"})", 220);
      claimed.author_user_id = s.b.user_id;
      claimed.author_device_id = s.c.device_id;
      resign(claimed, s.c);
      Op reader_edit = s.connection(s.r, "X", {{"notes", "reader"}}, 250);
      Op removal = s.member_update(s.a, s.b, {{"is_deleted", 1}}, 300);
      Op b2 = s.connection(s.b, "X", {{"name", "second"}}, 400);
      Op readmission = s.member_update(s.a, s.b, {{"is_deleted", 0}}, readmit_before ? 350 : 500);

      std::vector<Op> first{s.member(s.a, s.a, "ADMIN", 100),
                            s.member(s.a, s.b, "EDITOR", 110),
                            s.member(s.a, s.r, "READER", 111),
                            b1,
                            replay,
                            forged,
                            claimed,
                            reader_edit,
                            removal,
                            b2};
      if (reversed) std::reverse(first.begin(), first.end());
      Device d(reversed ? "apply-forged-r" : "apply-forged");
      for (const auto& op : first) d.apply({op});  // one at a time, so arrival order matters

      auto valid = [&](const Op& op) {
        return d.scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", op.op_id);
      };
      EXPECT_EQ(valid(b1), 1);
      for (const Op* op : {&replay, &forged, &claimed, &reader_edit, &b2}) EXPECT_EQ(valid(*op), 0);
      EXPECT_EQ(d.scalar<std::string>("SELECT name FROM connections WHERE id = 'X'"), "first");
      EXPECT_EQ(d.scalar<std::string>("SELECT host FROM connections WHERE id = 'X'"), "h");
      EXPECT_EQ(d.scalar<std::string>("SELECT notes FROM connections WHERE id = 'X'"), "");

      auto out = d.apply({readmission});
      EXPECT_EQ(out.applied, 1u);
      EXPECT_EQ(out.key_workspaces, std::set<std::string>{s.team});
      EXPECT_EQ(valid(b2), readmit_before ? 1 : 0);
      EXPECT_EQ(d.scalar<std::string>("SELECT name FROM connections WHERE id = 'X'"),
                readmit_before ? "second" : "first");
      for (const Op* op : {&replay, &forged, &claimed, &reader_edit}) EXPECT_EQ(valid(*op), 0);
    }
  }
}

TEST(Apply, APendingOperationIsCountedAsPending) {
  ScriptedTeam s;
  Device d("apply-pending");
  d.apply({s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.r, "READER", 110)});
  auto out = d.apply({s.connection(s.r, "X", {{"name", "n"}}, 200)});
  EXPECT_EQ(out.applied, 0u);
  EXPECT_EQ(out.pending, 1u);
  EXPECT_EQ(out.stored(), 1u);
  EXPECT_EQ(d.count("connections"), 0);
}

TEST(Apply, TwoAdminsDemotingEachOtherAgreeOnEveryDevice) {
  ScriptedTeam s;
  std::vector<Op> ops{s.member(s.a, s.a, "ADMIN", 100), s.member(s.a, s.b, "ADMIN", 110),
                      s.member_update(s.a, s.b, {{"role", "EDITOR"}}, 200),
                      s.member_update(s.b, s.a, {{"role", "EDITOR"}}, 201)};
  std::vector<int> order{0, 1, 2, 3};
  std::string flags;
  int devices = 0;
  do {
    Device d("apply-demote-" + std::to_string(devices++));
    for (int i : order) d.apply({ops[static_cast<std::size_t>(i)]});
    EXPECT_EQ(d.role_of(s.team, s.a.user_id), "ADMIN");
    EXPECT_EQ(d.role_of(s.team, s.b.user_id), "EDITOR");
    auto f = valid_flags(d, s.team);
    if (flags.empty()) flags = f;
    EXPECT_EQ(f, flags);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Apply, RecordsThatCannotBeWrittenDoNotFailTheBatch) {
  LogCapture logs;
  ScriptedTeam s;
  Device d("apply-poison");
  d.exec(
      "CREATE TRIGGER poison BEFORE INSERT ON connections WHEN NEW.name = 'poison'"
      " BEGIN SELECT RAISE(ABORT, 'poisoned record'); END");
  Op editor_tag = raw_op(s.b, s.team, "tags", "T1", "INSERT", R"({"created_at":1,"value":"prod"})", 400);
  std::vector<Op> batch{
      s.member(s.a, s.a, "ADMIN", 100),
      s.member(s.a, s.b, "EDITOR", 110),
      raw_op(s.a, s.team, "connections", "X", "INSERT",
             Json{{"created_at", 1},
                  {"credential_id", "NO-SUCH-CREDENTIAL"},
                  {"host", "h"},
                  {"jump_host_id", "NO-SUCH-HOST"},
                  {"name", "x"}}
                 .dump(),
             200),
      raw_op(s.a, s.team, "connections", "P", "INSERT", connection_payload("poison"), 210),
      s.member_update(s.a, s.b, {{"is_deleted", 1}}, 300),
      editor_tag,
      raw_op(s.a, s.team, "connection_tags", "X:T1", "INSERT", R"({"connection_id":"X","tag_id":"T1"})", 500),
  };
  auto out = d.apply(batch);
  EXPECT_EQ(out.applied, 6u);
  EXPECT_EQ(out.pending, 1u);
  ASSERT_EQ(out.failed.size(), 1u);
  EXPECT_EQ(out.failed[0], (std::pair<std::string, std::string>{"P", "poisoned record"}));
  EXPECT_EQ(logs.texts(log::kOplog), std::vector<std::string>{"connections P: not materialised: poisoned record"});
  auto x = d.query("SELECT credential_id, jump_host_id FROM connections WHERE id = 'X'");
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].get<std::string>(0), "NO-SUCH-CREDENTIAL");
  EXPECT_EQ(x[0].get<std::string>(1), "NO-SUCH-HOST");
  EXPECT_EQ(
      d.scalar<std::int64_t>("SELECT is_deleted FROM connection_tags WHERE connection_id = 'X' AND tag_id = 'T1'"), 0);
  EXPECT_EQ(d.count("tags"), 0);
  EXPECT_EQ(d.count("operations_log"), 7);

  // The failed record's operations stay; its next operation rebuilds it.
  d.apply({raw_op(s.a, s.team, "connections", "P", "UPDATE", R"({"name":"cured"})", 600)});
  EXPECT_EQ(d.scalar<std::string>("SELECT name FROM connections WHERE id = 'P'"), "cured");
}

TEST(Apply, NamesakeTagsMergeIntoTheSmallerIdOnEveryDevice) {
  Device a("apply-tags-a");
  Device b("apply-tags-b");
  std::string team = a.found_team();
  a.add_member(team, b, "EDITOR");
  exchange(a, b, team);
  auto ca = a.insert_connection(team, "ca");
  auto cb = b.insert_connection(team, "cb");
  // Ids in a known order: the first (no colour) is the smaller.
  a.exec(
      "INSERT INTO tags (id, team_id, key, value, color, created_at, updated_at) VALUES ('TAG-1', ?, 'env', 'prod', NULL, 1, 1)",
      team);
  b.exec(
      "INSERT INTO tags (id, team_id, key, value, color, created_at, updated_at) VALUES ('TAG-2', ?, 'Env', 'Prod', 'red', 1, 1)",
      team);
  a.exec("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, 'TAG-1', ?, 1)", ca,
         team);
  b.exec("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, 'TAG-2', ?, 1)", cb,
         team);
  a.flush();
  b.flush();

  // Without the follow-up flush, only the merge's own entries are left in the outbox.
  {
    auto tx = block_on(b.pool().begin());
    auto out = block_on(apply_ops(tx, *b.vault, a.log_of(team), std::string("A")));
    EXPECT_EQ(out.merged_tags, 1u);
    auto tables = block_on(tx.query("SELECT DISTINCT target_table FROM oplog_outbox ORDER BY 1"));
    std::vector<std::string> names;
    for (const auto& r : tables) names.push_back(r.get<std::string>(0));
    EXPECT_EQ(names, (std::vector<std::string>{"connection_tags", "tags"}));
    block_on(tx.rollback());
  }

  EXPECT_EQ(exchange(a, b, team).merged_tags, 1u);
  exchange(b, a, team);
  exchange(a, b, team);
  for (Device* d : {&a, &b}) {
    auto live = d->query("SELECT id, color FROM tags WHERE team_id = ? AND is_deleted = 0", team);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].get<std::string>(0), "TAG-1");
    EXPECT_EQ(live[0].get<std::optional<std::string>>(1), "red");
    EXPECT_EQ(
        *d->scalar<std::int64_t>("SELECT COUNT(*) FROM connection_tags WHERE tag_id = 'TAG-1' AND is_deleted = 0"), 2);
    EXPECT_EQ(d->count("oplog_outbox"), 0);
  }
  EXPECT_EQ(team_rows(a, team, Columns::Synced), team_rows(b, team, Columns::Synced));
}

}  // namespace
}  // namespace sc_test

namespace sc_test {
namespace {

// Random changes by three writers, exchanged now and then; the whole log then reaches fresh
// devices in random orders and pages with repeats.
struct Writers {
  std::mt19937 rng;
  std::vector<std::unique_ptr<Device>> w;
  std::string team;
  int serial = 0;
  bool w2_removed = false;

  explicit Writers(std::uint32_t seed) : rng(seed) {
    for (int i = 0; i < 3; ++i) w.push_back(std::make_unique<Device>("converge-w" + std::to_string(i)));
    team = w[0]->found_team();
    w[0]->add_member(team, *w[1], "ADMIN");
    w[0]->add_member(team, *w[2], "EDITOR");
    exchange(*w[0], *w[1], team);
    exchange(*w[0], *w[2], team);
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

  std::optional<std::string> any(Device& d, const std::string& sql) {
    auto rows = d.query(sql, team);
    if (rows.empty()) return std::nullopt;
    return rows[pick(rows.size())].get<std::string>(0);
  }

  void change(std::size_t who) {
    Device& d = *w[who];
    const std::string id = fmt::format("W{}-{:04}", who, ++serial);
    switch (pick(who == 2 ? 8 : 10)) {
      case 0: {
        auto jump = any(d, "SELECT id FROM connections WHERE team_id = ?");
        auto cred = any(d, "SELECT id FROM credentials WHERE team_id = ?");
        d.exec(
            "INSERT INTO connections (id, team_id, name, host, credential_id, jump_host_id, created_at, updated_at)"
            " VALUES (?, ?, ?, 'h', ?, ?, 1, 1)",
            id, team, id, cred, jump);
        break;
      }
      case 1:
        d.exec(
            "INSERT INTO credentials (id, team_id, name, cred_type, created_at, updated_at)"
            " VALUES (?, ?, ?, 'AGENT', 1, 1)",
            id, team, id);
        break;
      case 2:
        d.exec("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES (?, ?, 'k', ?, 1, 1)", id,
               team, id);
        break;
      case 3: {
        auto c = any(d, "SELECT id FROM connections WHERE team_id = ?");
        auto t = any(d, "SELECT id FROM tags WHERE team_id = ?");
        if (!c || !t) break;
        d.exec(
            "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, ?, ?, 1)"
            " ON CONFLICT DO UPDATE SET is_deleted = 1 - is_deleted",
            *c, *t, team);
        break;
      }
      case 4:
        d.exec(
            "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at,"
            " updated_at) VALUES (?, ?, ?, 22, 'ssh-ed25519', 'AAAA', 'SHA256:x', 1, 1)",
            id, team, id);
        break;
      case 5:
        if (auto c = any(d, "SELECT id FROM connections WHERE team_id = ? AND is_deleted = 0")) {
          d.exec("UPDATE connections SET is_deleted = 1, updated_at = 2 WHERE id = ?", *c);
        }
        break;
      case 6:
        if (auto c = any(d, "SELECT id FROM connections WHERE team_id = ? AND is_deleted = 1")) {
          d.exec("UPDATE connections SET is_deleted = 0, updated_at = 2 WHERE id = ?", *c);
        }
        break;
      case 7:
        if (auto c = any(d, "SELECT id FROM connections WHERE team_id = ?")) {
          d.exec("UPDATE connections SET notes = ?, updated_at = 2 WHERE id = ?", id, *c);
        }
        break;
      case 8:
        d.exec(
            "UPDATE team_members SET role = CASE role WHEN 'EDITOR' THEN 'READER' ELSE 'EDITOR' END"
            " WHERE team_id = ? AND user_id = ?",
            team, w[2]->user());
        break;
      case 9:
        w2_removed = !w2_removed;
        d.exec("UPDATE team_members SET is_deleted = ? WHERE team_id = ? AND user_id = ?", w2_removed ? 1 : 0, team,
               w[2]->user());
        break;
    }
    d.flush();
  }

  // Until every writer holds every operation (key maintenance may add some on the way).
  void exchange_all() {
    for (int round = 0; round < 6; ++round) {
      for (auto& from : w) {
        for (auto& to : w) {
          if (from != to) exchange(*from, *to, team);
        }
      }
      auto n = w[0]->log_of(team).size();
      if (w[1]->log_of(team).size() == n && w[2]->log_of(team).size() == n) return;
    }
    ADD_FAILURE() << "the writers did not settle";
  }
};

// A record retired after it counted stays soft-deleted where it was once written, so rows that
// are deleted wherever they exist are not compared.
void expect_same_records(const std::map<std::string, RowText>& got, const std::map<std::string, RowText>& want,
                         const std::string& who) {
  std::set<std::string> keys;
  for (const auto& [k, v] : got) keys.insert(k);
  for (const auto& [k, v] : want) keys.insert(k);
  for (const auto& key : keys) {
    auto g = got.find(key);
    auto w = want.find(key);
    bool g_gone = g == got.end() || g->second.deleted;
    bool w_gone = w == want.end() || w->second.deleted;
    if (g_gone && w_gone) continue;
    ASSERT_TRUE(g != got.end() && w != want.end()) << who << ": " << key << " is live on one side only";
    EXPECT_EQ(g->second.text, w->second.text) << who << ": " << key;
  }
}

TEST(Apply, DevicesHoldingTheSameOperationsHoldTheSameRecords) {
  std::uint32_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("SC_SEED")) seed = static_cast<std::uint32_t>(std::stoul(fixed));
  SCOPED_TRACE(fmt::format("seed {} (set SC_SEED to repeat)", seed));

  Writers ws(seed);
  for (int round = 0; round < 8; ++round) {
    for (std::size_t who = 0; who < 3; ++who) {
      for (int i = 0; i < 6; ++i) ws.change(who);
    }
    std::size_t from = ws.pick(3);
    std::size_t to = (from + 1 + ws.pick(2)) % 3;
    exchange(*ws.w[from], *ws.w[to], ws.team);
  }
  ws.exchange_all();
  const auto all = ws.w[0]->log_of(ws.team);

  std::string flags;
  std::map<std::string, RowText> reference;
  for (int k = 0; k < 4; ++k) {
    Device fresh("converge-f" + std::to_string(k));
    auto ops = all;
    std::shuffle(ops.begin(), ops.end(), ws.rng);
    for (std::size_t at = 0; at < ops.size();) {
      std::size_t n = std::min(ops.size() - at, 1 + ws.pick(300));
      std::vector<Op> page(ops.begin() + static_cast<std::ptrdiff_t>(at),
                           ops.begin() + static_cast<std::ptrdiff_t>(at + n));
      for (std::size_t i = 0; i < n / 10 + 1; ++i) page.push_back(ops[ws.pick(at + n)]);
      auto out = fresh.apply(std::move(page));
      EXPECT_TRUE(out.rejected.empty()) << out.rejected.front().second;
      EXPECT_TRUE(out.failed.empty());
      at += n;
    }
    auto f = valid_flags(fresh, ws.team);
    if (k == 0) {
      flags = f;
      reference = team_row_map(fresh, ws.team);
      EXPECT_GT(fresh.count("connections"), 0);
    } else {
      EXPECT_EQ(f, flags) << "fresh device " << k;
      expect_same_records(team_row_map(fresh, ws.team), reference, fmt::format("fresh device {}", k));
    }
  }

  // A writer's own rows keep the updated_at they were written with.
  for (auto& [key, row] : reference) {
    row.text = std::regex_replace(row.text, std::regex(" updated_at=[0-9]+"), "");
  }
  for (std::size_t who = 0; who < 3; ++who) {
    EXPECT_EQ(valid_flags(*ws.w[who], ws.team), flags) << "writer " << who;
    expect_same_records(team_row_map(*ws.w[who], ws.team, Columns::Synced), reference, fmt::format("writer {}", who));
  }
}

}  // namespace
}  // namespace sc_test
