// Whole exchanges under faults: a device that answers oddly or fails halfway, devices of one
// user converging in a ring, and a long pull over a lossy link that loses its server midway.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "membership/members.hpp"
#include "net_sync/sync_node.hpp"
#include "p2p/lossy_proxy.hpp"
#include "support/eventually.hpp"
#include "support/hostile.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;
using namespace std::chrono_literals;
using sc_test::Node;
using sc_test::team_of;

namespace {

// The answers of a server that introduces itself with a chosen workspace list and then answers
// from the script, or as the real server would where the script says nothing.
struct Script {
  using Answer = std::function<std::optional<Response>(const Request&)>;
  std::mutex mutex;
  std::vector<std::string> shared;
  Answer answer = [](const Request&) { return std::nullopt; };
  std::vector<p2p::ConnectionEnd> ends;

  void set(std::vector<std::string> teams, Answer a) {
    std::lock_guard lock(mutex);
    shared = std::move(teams);
    answer = std::move(a);
  }
  std::vector<p2p::ConnectionEnd> closed() {
    std::lock_guard lock(mutex);
    return ends;
  }
};

Task<void> serve_scripted(p2p::Connection conn, std::shared_ptr<SyncProtocol> protocol,
                          std::shared_ptr<Script> script) {
  std::optional<VerifiedCert> peer;
  try {
    while (true) {
      auto stream = co_await conn.accept_bi();
      Request request = co_await read_message<Request>(stream.second);
      std::optional<Response> answer;
      if (auto* hello = std::get_if<request::Hello>(&request)) {
        peer = std::get<VerifiedCert>(verify_device_cert(hello->cert, conn.remote_node_id().hex()));
        DeviceCert own = co_await own_device_cert(*protocol);
        std::lock_guard lock(script->mutex);
        answer = response::Welcome{std::move(own), "1.1.0", script->shared};
      } else {
        std::lock_guard lock(script->mutex);
        answer = script->answer(request);
      }
      if (!answer) {
        Response real = co_await handle_request(request, *protocol, *peer);
        answer = std::move(real);
      }
      co_await write_message(stream.first, *answer);
    }
  } catch (const AppError&) {
  }
  auto end = co_await conn.closed();
  std::lock_guard lock(script->mutex);
  script->ends.push_back(end);
}

Node::Serve scripted(std::shared_ptr<Script> script) {
  return [script](std::shared_ptr<SyncProtocol> p) {
    return [p, script](p2p::Connection c) { return serve_scripted(std::move(c), p, script); };
  };
}

bool closed_done(Script& script, std::size_t n) {
  return sc_test::eventually([&] { return script.closed().size() >= n; }, 20s, 1ms) &&
         script.closed()[n - 1].code == 0 && script.closed()[n - 1].reason == "done";
}

TEST(SyncExchange, ALogThatSaysMoreWithoutMovingOnFails) {
  auto script = std::make_shared<Script>();
  Node a("back-a", scripted(script)), b("back-b");
  auto team = team_of(a, b);
  struct Case {
    bool more;
    std::string result;
  } cases[] = {{true, "The device's log went backwards"}, {false, "synced"}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    script->set({team}, [more = c.more](const Request& r) -> std::optional<Response> {
      if (auto* log = std::get_if<request::SyncLog>(&r)) return response::Log{{}, log->after, more};
      return std::nullopt;
    });
    EXPECT_EQ(b.sync_error(a), c.result) << c.more;
    EXPECT_TRUE(closed_done(*script, ++n));
  }
}

// A device's error text reaches the log, the stored outcome and the window escaped and bounded.
TEST(SyncExchange, APeersErrorTextIsEscapedAndBounded) {
  auto script = std::make_shared<Script>();
  Node a("errtext-a", scripted(script)), b("errtext-b");
  auto team = team_of(a, b);
  script->set({team}, [](const Request& r) -> std::optional<Response> {
    if (std::holds_alternative<request::SyncLog>(r)) {
      return error_response(ErrorCode::Internal, "disk full\n[sync] forged line\x1b[2J" + std::string(20'000, 'x'));
    }
    return std::nullopt;
  });
  const auto error = b.sync_error(a);
  EXPECT_EQ(error.rfind("disk full\\n[sync] forged line\\x1b[2J", 0), 0u) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_LE(error.size(), 520u);
}

TEST(SyncExchange, AFailureInTheSecondOfThreeWorkspacesKeepsWhatWasDone) {
  auto script = std::make_shared<Script>();
  Node a("third-a", scripted(script)), b("third-b");
  std::vector<std::string> teams{team_of(a, b)};
  for (const char* name : {"Second", "Third"}) {
    auto team = a.found_team(name);
    a.add_member(team, b, "EDITOR");
    block_on(membership::maintain_team(a.pool(), *a.vault, {team}));
    a.flush();
    sc_test::exchange(a, b, team);
    teams.push_back(team);
  }
  for (const auto& team : teams) {
    a.add_connections(team, team == teams[1] ? 1200 : 10);
    b.add_connections(team, 5);
  }
  script->set(teams, [&](const Request& r) -> std::optional<Response> {
    auto* log = std::get_if<request::SyncLog>(&r);
    if (log && log->team_id == teams[1] && log->after > 0) return error_response(ErrorCode::Internal, "disk full");
    return std::nullopt;
  });
  const auto third_log = b.log_count(teams[2]);
  const auto first_end = a.last_seq(teams[0]);
  EXPECT_EQ(b.sync_error(a), "disk full");
  EXPECT_TRUE(closed_done(*script, 1));

  EXPECT_EQ(b.positions(a, teams[0]), (peers::SyncPositions{first_end, b.last_seq(teams[0])}));
  EXPECT_EQ(a.log_count(teams[0]), b.log_count(teams[0]));
  const auto first_page = *a.scalar<std::int64_t>(
      "SELECT rowid FROM operations_log WHERE team_id = ? ORDER BY rowid LIMIT 1 OFFSET 499", teams[1]);
  EXPECT_EQ(b.positions(a, teams[1]), (peers::SyncPositions{first_page, 0}));
  EXPECT_EQ(b.positions(a, teams[2]), (peers::SyncPositions{0, 0}));
  EXPECT_EQ(b.log_count(teams[2]), third_log);
  EXPECT_EQ(a.log_count(teams[2]), third_log - 5 + 10) << "nothing of b's pushed in the third";
}

TEST(SyncExchange, APushRefusedOnItsSecondPageKeepsTheFirst) {
  auto script = std::make_shared<Script>();
  Node a("push-a", scripted(script)), b("push-b");
  auto team = team_of(a, b);
  const auto before = b.positions(a, team).pushed_after;
  b.add_connections(team, 1200);
  std::atomic<int> pushes = 0;
  script->set({team}, [&](const Request& r) -> std::optional<Response> {
    if (std::holds_alternative<request::SyncPush>(r) && ++pushes == 2)
      return error_response(ErrorCode::Internal, "disk full");
    return std::nullopt;
  });
  EXPECT_EQ(b.sync_error(a), "disk full");
  EXPECT_TRUE(closed_done(*script, 1));
  // The first page: 500 operations that did not come from a.
  const auto first_page = *b.scalar<std::int64_t>(
      "SELECT rowid FROM operations_log WHERE team_id = ? AND rowid > ? AND (source_node IS NULL OR source_node <> ?)"
      " ORDER BY rowid LIMIT 1 OFFSET 499",
      team, before, a.node());
  EXPECT_EQ(b.positions(a, team).pushed_after, first_page);
  EXPECT_EQ(a.positions(b, team).pulled_after, first_page);

  // The next exchange goes on from the refused page.
  script->set({team}, [](const Request&) { return std::nullopt; });
  const auto left = *b.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM operations_log WHERE team_id = ? AND rowid > ? AND source_node IS NULL", team, first_page);
  auto rest = b.sync_with(a);
  EXPECT_EQ(static_cast<std::int64_t>(rest.pushed), left);
  EXPECT_EQ(a.log_count(team), b.log_count(team));
  EXPECT_EQ(b.positions(a, team).pushed_after, b.last_seq(team));
}

// A pulled page that also carries an operation of another workspace, on the loop's path and on
// the join's pull (which asks for the invited workspace only): refused whole, nothing applied,
// no position kept.
TEST(SyncExchange, APageCarryingAnotherWorkspacesOperationIsRefusedWhole) {
  auto script = std::make_shared<Script>();
  Node a("foreign-a", scripted(script)), b("foreign-b");
  auto team = team_of(a, b);
  auto other = a.found_team("Other");
  a.add_member(other, b, "EDITOR");
  block_on(membership::maintain_team(a.pool(), *a.vault, {other}));
  a.flush();
  sc_test::exchange(a, b, other);
  a.add_connections(team, 3);
  const auto planted = a.insert_connection(other, "planted");
  const auto mine = a.insert_connection(a.personal, "mine");
  a.flush();
  const auto made_up =
      sc_test::hostile::forge(a.me, "01J0MADEUP.0123456789abcdef0123456789abcdef", "connections", "X",
                              sc_test::hostile::connection_row("x", "x"), sc_test::hostile::stamp(a.me, now_ms()));
  struct Case {
    const char* what;
    oplog::Op foreign;
  } cases[] = {
      {"a workspace both share", a.ops("record_id = '" + planted + "'").at(0)},
      {"the server's Personal workspace", a.ops("record_id = '" + mine + "'").at(0)},
      {"a workspace neither holds", made_up},
  };
  const auto team_log = b.log_count(team), other_log = b.log_count(other);
  std::size_t closes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script->set({team}, [&](const Request& r) -> std::optional<Response> {
      auto* ask = std::get_if<request::SyncLog>(&r);
      if (!ask || ask->team_id != team) return std::nullopt;
      std::vector<WireOp> page;
      for (const auto& op : a.log_of(team)) page.push_back(oplog::op_to_wire(op));
      page.push_back(oplog::op_to_wire(c.foreign));
      return response::Log{std::move(page), a.last_seq(team), false};
    });
    EXPECT_EQ(b.sync_error(a), "The device sent operations of another workspace");
    EXPECT_TRUE(closed_done(*script, ++closes));
    auto peer = b.dial(a);
    EXPECT_THROW(block_on(sync_workspace(*b.protocol, peer.connection, a.node(), team)), AppError);
    peer.connection.close(0, "done");
    ++closes;
    EXPECT_EQ(b.log_count(team), team_log);
    EXPECT_EQ(b.log_count(other), other_log);
    EXPECT_EQ(b.log_count(c.foreign.team_id), c.foreign.team_id == other ? other_log : 0);
    EXPECT_EQ(b.positions(a, team).pulled_after, 0);
  }
  script->set({team}, [](const Request&) { return std::nullopt; });
  EXPECT_EQ(b.sync_error(a), "synced");
  EXPECT_EQ(b.log_count(team), a.log_count(team));
}

// A removed admin signs an admission of a new admin stamped just before their removal and offers
// it every way a peer can: in a page of a team of their own that a teammate joins, over ordinary
// sync, and handed on by devices that took it. It counts nowhere.
TEST(SyncExchange, ARemovedAdminsBackdatedAdmissionCountsNowhere) {
  auto script = std::make_shared<Script>();
  Node a("late-a"), r("late-r", scripted(script)), d("late-d");
  auto team = team_of(a, d);
  sc_test::admit(a, r, team, "ADMIN", "R", "A");
  sc_test::exchange(a, d, team);
  block_on(membership::write_removal(a.pool(), *a.vault, team, r.user()));
  a.flush();
  sc_test::exchange(a, d, team);
  const auto removal = *a.scalar<std::string>(
      "SELECT MAX(hlc) FROM operations_log WHERE team_id = ? AND target_table = 'team_members' AND record_id = ?", team,
      r.user());
  const Identity x = generate_identity(new_ulid_string(), "DX");
  const auto admission = sc_test::hostile::forge(r.me, team, "team_members", x.user_id,
                                                 sc_test::hostile::member_row(x, "X", "ADMIN", r.user()),
                                                 sc_test::hostile::just_before(r.me, removal));
  r.apply({admission}, "SELF");

  // A team of r's own, which d joins: its page also carries the admission.
  auto own = r.found_team("R's");
  script->set({own}, [&](const Request& req) -> std::optional<Response> {
    auto* ask = std::get_if<request::SyncLog>(&req);
    if (!ask) return std::nullopt;
    std::vector<WireOp> page;
    for (const auto& op : r.log_of(own)) page.push_back(oplog::op_to_wire(op));
    page.push_back(oplog::op_to_wire(admission));
    return response::Log{std::move(page), r.last_seq(own), false};
  });
  auto peer = d.dial(r);
  EXPECT_THROW(block_on(sync_workspace(*d.protocol, peer.connection, r.node(), own)), AppError);
  peer.connection.close(0, "done");
  EXPECT_EQ(d.log_count(team), a.log_count(team));

  // Ordinary sync: the team is neither pulled from nor pushed to a removed member.
  script->set({team}, [](const Request&) { return std::nullopt; });
  EXPECT_TRUE(d.sync_with(r).workspaces.empty());
  EXPECT_EQ(d.log_count(team), a.log_count(team));
  auto to_a = r.dial(a);
  auto pushed = block_on(
      send_request(to_a.connection, Request(request::SyncPush{team, {oplog::op_to_wire(admission)}, std::nullopt})));
  EXPECT_TRUE(std::holds_alternative<response::Error>(pushed));
  to_a.connection.close(0, "done");

  // Handed on by devices that took it: void wherever it is, r's own device included.
  sc_test::exchange(a, r, team);
  for (Node* n : {&a, &d}) n->apply({admission});
  for (Node* n : {&a, &r, &d}) {
    EXPECT_EQ(n->scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", admission.op_id), 0);
    EXPECT_FALSE(n->role_of(team, x.user_id));
    EXPECT_FALSE(n->role_of(team, r.user()));
  }
}

// Over QUIC among three hosts: a removes r, an admin, holding what r admitted and wrote. What r
// signs afterwards (a new admin stamped below everything a held, an edit continuing r's chain, an
// edit from a device a never saw) counts nowhere, whether d has the removal first or last, and
// reaches a through d; what a held of r's still counts everywhere.
TEST(SyncExchange, ARemovalHoldsWhatTheRemoverHeldAndNothingSignedLater) {
  for (bool removal_first : {true, false}) {
    SCOPED_TRACE(removal_first ? "the removal reaches d first" : "r's late operations reach d first");
    const std::string tag = removal_first ? "1" : "0";
    Node a("held-a" + tag), r("held-r" + tag), d("held-d" + tag);
    auto team = team_of(a, d);
    sc_test::admit(a, r, team, "ADMIN", "R", "A");
    using sc_test::hostile::chained;
    using sc_test::hostile::forge;
    using sc_test::hostile::just_before;
    using sc_test::hostile::stamp;
    const auto now = static_cast<std::uint64_t>(now_ms());
    const Identity y = generate_identity(new_ulid_string(), "DY");
    const oplog::Op admits_y =
        forge(r.me, team, "team_members", y.user_id, sc_test::hostile::member_row(y, "Y", "EDITOR", r.user()),
              stamp(r.me, now + 20'000));
    const oplog::Op edit = chained(r.me,
                                   forge(r.me, team, "connections", "BY-R",
                                         sc_test::hostile::connection_row("by-r", "h"), stamp(r.me, now + 30'000)),
                                   admits_y.op_id);
    r.apply({admits_y, edit}, "SELF");
    a.sync_with(r);
    ASSERT_EQ(a.role_of(team, y.user_id), "EDITOR");
    block_on(membership::write_removal(a.pool(), *a.vault, team, r.user()));
    a.flush();
    const auto removal = *a.scalar<std::string>(
        "SELECT MAX(hlc) FROM operations_log WHERE team_id = ? AND target_table = 'team_members' AND record_id = ?",
        team, r.user());

    const Identity x = generate_identity(new_ulid_string(), "DX");
    Identity elsewhere = r.me;
    elsewhere.device_id = "DNEW";
    const std::vector<oplog::Op> late{
        forge(r.me, team, "team_members", x.user_id, sc_test::hostile::member_row(x, "X", "ADMIN", r.user()),
              stamp(r.me, now + 10'000)),
        chained(r.me,
                forge(r.me, team, "connections", "R-LATE", sc_test::hostile::connection_row("late", "h"),
                      just_before(r.me, removal)),
                edit.op_id),
        forge(elsewhere, team, "connections", "R-ELSEWHERE", sc_test::hostile::connection_row("else", "h"),
              just_before(elsewhere, removal)),
    };
    if (removal_first) d.sync_with(a);
    d.apply(late, r.node());
    if (!removal_first) d.sync_with(a);
    a.sync_with(d);
    for (Node* n : {&a, &d}) {
      for (const auto& op : late) {
        EXPECT_EQ(n->scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", op.op_id), 0)
            << op.record_id;
      }
      EXPECT_FALSE(n->role_of(team, r.user()));
      EXPECT_FALSE(n->role_of(team, x.user_id)) << "r's new admin";
      EXPECT_EQ(n->role_of(team, y.user_id), "EDITOR") << "r admitted y while an admin, held by a";
      EXPECT_EQ(n->count("connections WHERE id = 'BY-R' AND is_deleted = 0"), 1);
      EXPECT_EQ(n->count("connections WHERE id IN ('R-LATE', 'R-ELSEWHERE') AND is_deleted = 0"), 0);
    }
  }
}

// The log a member may read from a device, as its syncLog answers: the connections' payloads.
std::vector<std::string> connections_read(Node& reader, const Node& server, const std::string& team) {
  auto peer = reader.dial(server);
  Response answer = block_on(send_request(peer.connection, Request(request::SyncLog{team, 0, 1000})));
  peer.connection.close(0, "done");
  std::vector<std::string> out;
  if (auto* log = std::get_if<response::Log>(&answer)) {
    for (const auto& op : log->ops) {
      if (op.target_table == "connections") out.push_back(op.payload_json);
    }
  } else {
    out.push_back("refused");
  }
  return out;
}

bool any_contains(const std::vector<std::string>& texts, const std::string& what) {
  return std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.find(what) != std::string::npos; });
}

// An admin removes b. A live Reader then pushes a "removal" of the admin, stamped ahead with an
// empty mark: it does not count and brings nobody back; b reads nothing written after its removal
// and its pushes are refused.
TEST(SyncExchange, AReadersRemovalThatDoesNotCountBringsNobodyBack) {
  Node a("bogus-a"), b("bogus-b"), r("bogus-r");
  auto team = team_of(a, b);
  sc_test::admit(a, r, team, "READER", "R", "A");
  block_on(membership::write_removal(a.pool(), *a.vault, team, b.user()));
  block_on(membership::rotate_workspace_key(a.pool(), *a.vault, team));
  block_on(membership::maintain_team(a.pool(), *a.vault, {team}));
  a.flush();
  a.insert_connection(team, "after-removal", "written after b was removed");
  a.flush();
  ASSERT_FALSE(a.role_of(team, b.user()));
  ASSERT_FALSE(any_contains(connections_read(b, a, team), "after-removal"));

  const auto later = static_cast<std::uint64_t>(now_ms()) + 3'600'000;
  auto bogus = sc_test::hostile::forge(r.me, team, "team_members", a.user(), {{"is_deleted", 1}, {"seen_through", ""}},
                                       sc_test::hostile::stamp(r.me, later));
  auto to_a = r.dial(a);
  auto pushed = block_on(
      send_request(to_a.connection, Request(request::SyncPush{team, {oplog::op_to_wire(bogus)}, std::nullopt})));
  to_a.connection.close(0, "done");
  ASSERT_TRUE(std::holds_alternative<response::Pushed>(pushed));
  EXPECT_EQ(a.scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", bogus.op_id), 0);
  EXPECT_EQ(a.role_of(team, a.user()), "ADMIN");
  EXPECT_FALSE(a.role_of(team, b.user())) << "b's removal holds";
  EXPECT_FALSE(any_contains(connections_read(b, a, team), "after-removal")) << "b reads past its removal";

  auto edit = sc_test::hostile::forge(b.me, team, "connections", "B-AFTER",
                                      sc_test::hostile::connection_row("planted", "evil.example"),
                                      sc_test::hostile::stamp(b.me, later + 1));
  auto to_a2 = b.dial(a);
  auto pushed2 = block_on(
      send_request(to_a2.connection, Request(request::SyncPush{team, {oplog::op_to_wire(edit)}, std::nullopt})));
  to_a2.connection.close(0, "done");
  EXPECT_TRUE(std::holds_alternative<response::Error>(pushed2)) << "a removed member's push";
  EXPECT_EQ(a.count("connections WHERE id = 'B-AFTER' AND is_deleted = 0"), 0);
}

// Among admins the senior decides: a junior admin's signed removal of a senior one, pushed over
// QUIC, counts on no device that syncs it, while the senior's removal of the junior counts.
TEST(SyncExchange, AJuniorAdminsRemovalOfASeniorCountsNowhere) {
  Node a("junior-a"), s("junior-s"), j("junior-j");
  auto team = team_of(a, s);
  a.set_role(team, s.user(), "ADMIN");
  s.add_user(j.me, "J");
  sc_test::admit(a, j, team, "ADMIN", "J", "A");
  sc_test::exchange(a, s, team);

  auto removal =
      sc_test::hostile::forge(j.me, team, "team_members", s.user(), {{"is_deleted", 1}, {"seen_through", ""}},
                              sc_test::hostile::stamp(j.me, static_cast<std::uint64_t>(now_ms())));
  auto to_a = j.dial(a);
  auto pushed = block_on(
      send_request(to_a.connection, Request(request::SyncPush{team, {oplog::op_to_wire(removal)}, std::nullopt})));
  to_a.connection.close(0, "done");
  ASSERT_TRUE(std::holds_alternative<response::Pushed>(pushed));
  EXPECT_EQ(s.sync_error(a), "synced");
  for (Node* n : {&a, &s}) {
    EXPECT_EQ(n->scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", removal.op_id), 0);
    EXPECT_EQ(n->role_of(team, s.user()), "ADMIN");
    EXPECT_EQ(n->role_of(team, j.user()), "ADMIN");
  }

  s.set_member_deleted(team, j.user(), true);
  EXPECT_EQ(a.sync_error(s), "synced");
  EXPECT_FALSE(a.role_of(team, j.user())) << "s became an admin before j";
  EXPECT_EQ(a.role_of(team, s.user()), "ADMIN");
}

// An admin of team X writes a member row for T's founder with his own keys. Devices that meet X
// before T and after it hold the same T, and still sync T with the founder's real key.
TEST(SyncExchange, AFalseKeyInAnotherTeamChangesNothingInTheFoundersTeam) {
  Node f("falsekey-f"), m("falsekey-m"), d1("falsekey-d1"), d2("falsekey-d2");
  auto team = f.found_team("T");
  auto x = m.found_team("X");
  for (Node* d : {&d1, &d2}) {
    f.add_user(d->me, "D");
    f.add_member(team, *d, "EDITOR");
    m.add_member(x, *d, "EDITOR");
  }
  Identity false_key = m.me;
  false_key.user_id = f.user();
  m.insert_member(x, false_key, "F?", "ADMIN", m.user());
  m.flush();
  block_on(membership::maintain_team(f.pool(), *f.vault, {team}));
  block_on(membership::maintain_team(m.pool(), *m.vault, {x}));
  f.flush();
  m.flush();
  sc_test::exchange(m, d1, x);
  sc_test::exchange(f, d1, team);
  sc_test::exchange(f, d2, team);
  sc_test::exchange(m, d2, x);
  f.add_connections(team, 3);
  EXPECT_EQ(d1.sync_error(f), "synced") << "X met first";
  EXPECT_EQ(d2.sync_error(f), "synced") << "T met first";
  const auto rows = sc_test::team_rows(f, team, sc_test::Columns::Synced);
  for (Node* d : {&d1, &d2}) {
    EXPECT_EQ(sc_test::team_rows(*d, team, sc_test::Columns::Synced), rows);
    EXPECT_EQ(sc_test::valid_flags(*d, team), sc_test::valid_flags(d1, team));
    EXPECT_EQ(d->log_count(team), f.log_count(team));
  }
}

// A teammate's welcome lists a workspace of its own that b is not in and one of b's that it is not
// in: b sends no request for either.
TEST(SyncExchange, AWelcomeListingOtherWorkspacesGetsNoRequestForThem) {
  auto script = std::make_shared<Script>();
  Node a("welcome-a", scripted(script)), b("welcome-b");
  auto team = team_of(a, b);
  auto second = a.found_team("Second");
  auto unshared = b.found_team("B's");
  std::mutex asked_mutex;
  std::set<std::string> asked;
  script->set({unshared, team, second}, [&](const Request& r) -> std::optional<Response> {
    std::lock_guard lock(asked_mutex);
    if (auto* log = std::get_if<request::SyncLog>(&r)) asked.insert(log->team_id);
    if (auto* push = std::get_if<request::SyncPush>(&r)) asked.insert(push->team_id);
    return std::nullopt;
  });
  b.add_connections(team, 2);
  EXPECT_EQ(b.sync_with(a).workspaces, (std::vector<std::string>{team}));
  std::lock_guard lock(asked_mutex);
  EXPECT_EQ(asked, std::set<std::string>{team});
  EXPECT_EQ(a.log_count(unshared), 0);
  EXPECT_EQ(b.log_count(second), 0);
}

// Changes made on one device while offline: new, edited, deleted and revived connections,
// tags and their links; records the others also hold get edited at the same time.
void offline_changes(Node& d, const std::string& team, std::mt19937& rng, const std::string& tag) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto any = [&](const std::string& sql) -> std::optional<std::string> {
    auto rows = d.query(sql, team);
    if (rows.empty()) return std::nullopt;
    return rows[pick(rows.size())].get<std::string>(0);
  };
  for (int i = 0; i < 200; ++i) {
    const std::string id = fmt::format("{}-{:03}", tag, i);
    switch (pick(7)) {
      case 0: d.insert_connection(team, id); break;
      case 1:
      case 2:
        if (auto c = any("SELECT id FROM connections WHERE team_id = ?"))
          d.exec("UPDATE connections SET notes = ?, port = ?, updated_at = 2 WHERE id = ?", id,
                 static_cast<std::int64_t>(pick(60000)), *c);
        break;
      case 3:
        if (auto c = any("SELECT id FROM connections WHERE team_id = ?"))
          d.exec("UPDATE connections SET is_deleted = 1 - is_deleted, updated_at = 2 WHERE id = ?", *c);
        break;
      case 4:
        d.exec("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES (?, ?, 'k', ?, 1, 1)", id,
               team, "v" + std::to_string(pick(8)));
        break;
      default: {
        auto c = any("SELECT id FROM connections WHERE team_id = ?");
        auto t = any("SELECT id FROM tags WHERE team_id = ?");
        if (!c || !t) break;
        d.exec(
            "INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, ?, ?, 1)"
            " ON CONFLICT DO UPDATE SET is_deleted = 1 - is_deleted",
            *c, *t, team);
      }
    }
    if (i % 20 == 19) d.flush();
  }
  d.flush();
}

TEST(SyncExchange, ThreeDevicesOfOneUserConvergeInARing) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Node a("ring-a");
    Node b("ring-b", a), c("ring-c", a);
    std::array<Node*, 3> ring{&a, &b, &c};
    auto team = a.found_team("Ring " + std::to_string(seed));
    a.add_connections(team, 10);
    b.sync_with(a);
    c.sync_with(a);
    ASSERT_TRUE(c.vault->has_workspace_key(team)) << "the user's key copy came along";
    for (std::size_t i = 0; i < 3; ++i) {
      std::mt19937 rng(seed * 3 + static_cast<std::uint32_t>(i));
      offline_changes(*ring[i], team, rng, fmt::format("s{}d{}", seed, i));
    }
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < 3; ++i) ring[(i + 1) % 3]->sync_with(*ring[i]);
    }
    const auto want = sc_test::team_rows(a, team, sc_test::Columns::Synced);
    EXPECT_EQ(sc_test::team_rows(b, team, sc_test::Columns::Synced), want);
    EXPECT_EQ(sc_test::team_rows(c, team, sc_test::Columns::Synced), want);
    EXPECT_EQ(b.log_count(team), a.log_count(team));
    EXPECT_EQ(c.log_count(team), a.log_count(team));
    if (HasFailure()) break;
  }
}

TEST(SyncExchange, ALongPullOverALossyLinkResumesAfterTheServerCameBack) {
  Node a("lossy-a"), b("lossy-b");
  auto team = team_of(a, b);
  a.add_connections(team, 20'000);
  const auto total = a.log_count(team);
  sc_test::LossyProxy proxy(a.endpoint->bound_sockets().front(), 28, 0.03, 0.02, 0.02);
  b.knows(a, "127.0.0.1:" + std::to_string(proxy.address().port()));
  auto pull = [&](NetTimings timings) { return block_on(sync_peer(*b.endpoint, *b.protocol, a.node(), timings)); };

  // The server goes away once a few pages arrived; the pull fails with them kept. Its close can
  // be lost on the way: the request deadline then ends the pull.
  std::thread stopper([&] {
    sc_test::eventually([&] { return b.positions(a, team).pulled_after > 0; }, 20s, 1ms);
    a.stop_serving();
  });
  NetTimings stopping;
  stopping.request = 10s;
  EXPECT_THROW(pull(stopping), AppError);
  stopper.join();
  const auto kept = b.positions(a, team).pulled_after;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, a.last_seq(team));
  const auto held = b.log_count(team);

  a.serve_again();
  auto rest = pull(NetTimings{});
  EXPECT_EQ(rest.workspaces, (std::vector<std::string>{team}));
  EXPECT_EQ(static_cast<std::int64_t>(rest.pulled), total - held) << "from the stored position on";
  EXPECT_EQ(b.log_count(team), total);
  EXPECT_EQ(b.positions(a, team).pulled_after, a.last_seq(team));
  EXPECT_EQ(sc_test::team_rows(a, team, sc_test::Columns::Synced),
            sc_test::team_rows(b, team, sc_test::Columns::Synced));
}

TEST(SyncExchange, ADeviceCannotHoldTheExchangeForEver) {
  auto script = std::make_shared<Script>();
  Node a("hold-a", scripted(script)), b("hold-b");
  auto team = team_of(a, b);
  std::atomic<int> asked = 0;
  // Pages that always say "more" and move on by one; after 5,000 of them the script gives up.
  auto endless = [&](std::chrono::milliseconds each) {
    return [&, each](const Request& r) -> std::optional<Response> {
      auto* log = std::get_if<request::SyncLog>(&r);
      if (!log) return std::nullopt;
      std::this_thread::sleep_for(each);
      return response::Log{{}, log->after + 1, ++asked < 5'000};
    };
  };

  // A workspace listed twice is refused before anything is exchanged.
  script->set({team, team}, [](const Request&) { return std::nullopt; });
  EXPECT_EQ(b.sync_error(a), "The device's welcome lists a workspace twice");
  EXPECT_TRUE(sc_test::eventually([&] { return script->closed().size() == 1; }, 20s, 1ms));

  // Endless pages: as many as b's own log fills and a margin, then the rest waits for the next pass.
  script->set({team}, endless(0ms));
  const auto before = b.positions(a, team).pulled_after;
  EXPECT_EQ(b.sync_error(a), "synced");
  const auto most = b.log_count(team) / kSyncPage + kExtraPages;
  EXPECT_EQ(asked, most);
  EXPECT_EQ(b.positions(a, team).pulled_after, before + most) << "the position after each page is kept";
  EXPECT_TRUE(closed_done(*script, 2));

  // Slow pages: the whole exchange has a deadline.
  asked = 0;
  script->set({team}, endless(20ms));
  NetTimings timings;
  timings.exchange = 500ms;
  EXPECT_EQ(b.sync_error(a, timings), "The exchange took too long");
  EXPECT_LT(asked, most);
  EXPECT_TRUE(closed_done(*script, 3));
}

}  // namespace
