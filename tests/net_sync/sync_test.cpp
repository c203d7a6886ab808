// Devices on loopback answering and running sync exchanges: log pages, the server's checks and
// answers to bad frames, and one peer's pull and push.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include "db/teams.hpp"
#include "membership/keys.hpp"
#include "net/connect/connect.hpp"
#include "net/peers/peers.hpp"
#include "net/server/serve.hpp"
#include "net/server/sync_server.hpp"
#include "net/sync/sync.hpp"
#include "net_sync/sync_node.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;
using sc_test::Node;
using sc_test::team_of;

namespace {

// A refusal comes back as a response::Error value, so callers either pass the result to error_text
// or take the expected alternative with std::get, which throws on another kind and fails the test.
Response ask(ConnectedPeer& peer, Request request) { return block_on(send_request(peer.connection, request)); }

// Gives "code: message" for a refusal and "no error" for every other answer, so one string
// comparison checks both the code and the text.
std::string error_text(const Response& r) {
  auto* e = std::get_if<response::Error>(&r);
  return e ? std::string(error_code_name(e->code)) + ": " + e->message : "no error";
}

std::vector<WireOp> wire_ops(const std::vector<oplog::Op>& ops) {
  std::vector<WireOp> out;
  for (const auto& op : ops) out.push_back(oplog::op_to_wire(op));
  return out;
}

TEST(LogPage, PagesByCountAndBytes) {
  Node a("pages");
  auto team = a.found_team();
  a.add_connections(team, 1200);
  // The count and the position are kept apart: rowids belong to the whole table, so the last rowid
  // of one workspace need not equal its number of operations.
  const auto total = a.log_count(team);
  const auto last = a.last_seq(team);
  auto page = [&](std::int64_t after, std::uint32_t limit, std::optional<std::string> exclude = std::nullopt) {
    return block_on(log_page(a.pool(), team, after, exclude, limit));
  };
  struct Case {
    std::uint32_t limit;
    std::size_t ops;
  } cases[] = {{0, 1}, {1, 1}, {500, 500}, {1000, 1000}, {5000, 1000}};
  // A limit of 0 is raised to 1 and one of 5000 is cut to 1000. With 1200 connections in the log,
  // even the largest page leaves something behind, so `more` holds in each case.
  for (const auto& c : cases) {
    auto p = page(0, c.limit);
    EXPECT_EQ(p.ops.size(), c.ops) << c.limit;
    EXPECT_TRUE(p.more);
    // `next` is the rowid of the last operation handed out, not a count; passed as `after`, it
    // continues right behind that operation.
    EXPECT_EQ(p.next, *a.scalar<std::int64_t>("SELECT rowid FROM operations_log WHERE op_id = ?", p.ops.back().op_id));
  }
  // The second page starts behind the 1000th operation, so it holds the total less 1000 and ends
  // the log.
  auto rest = page(page(0, 1000).next, 1000);
  EXPECT_EQ(static_cast<std::int64_t>(rest.ops.size()), total - 1000);
  EXPECT_FALSE(rest.more);
  EXPECT_EQ(rest.next, last);
  // Nothing after the end, and a reader whose remaining operations all came from itself.
  auto empty = page(last, 500);
  EXPECT_TRUE(empty.ops.empty());
  // At the end of the log the position stays where the reader already was, so asking again neither
  // moves it back nor loses its place.
  EXPECT_EQ(empty.next, last);
  EXPECT_FALSE(empty.more);
  // The last ten operations are marked as having come from `peer`. A page that excludes this
  // source is empty, yet `next` still moves to the end; otherwise that reader would go over the
  // same ten each time.
  a.exec("UPDATE operations_log SET source_node = 'peer' WHERE team_id = ? AND rowid > ?", team, last - 10);
  auto own = page(last - 10, 500, "peer");
  EXPECT_TRUE(own.ops.empty());
  EXPECT_EQ(own.next, last);
  EXPECT_FALSE(own.more);
  EXPECT_EQ(page(last - 10, 500, "other").ops.size(), 10u);
}

TEST(LogPage, LargeOperationsSplitPagesAndOversizedOnesAreSkipped) {
  Node a("large");
  auto team = a.found_team();
  // 600 notes of 100 KiB make about 58 MiB in fewer than 1000 operations of this size, so it is
  // the byte limit and not the count that splits these pages.
  a.add_connections(team, 600, std::string(100 * 1024, 'n'));
  a.insert_connection(team, "huge", std::string(16 * 1024 * 1024, 'h'));
  // Two small operations follow the huge one, so the log can only be read to its end if paging
  // goes on past the operation it leaves out.
  a.add_connections(team, 2);
  std::set<std::string> seen;
  std::int64_t after = 0;
  int pages = 0;
  // The cap of 100 pages ends the loop should `more` never become false.
  for (bool more = true; more && pages < 100; ++pages) {
    auto p = block_on(log_page(a.pool(), team, after, std::nullopt, 1000));
    ASSERT_FALSE(p.ops.empty());
    // The whole encoded answer is measured, with its envelope, since that is what has to fit in a
    // message.
    EXPECT_LT(encode_message(Response{response::Log{wire_ops(p.ops), p.next, p.more}}).size(), kPageBytes);
    for (const auto& op : p.ops) seen.insert(op.op_id);
    // The position must rise with every page; a page that returned its own start would be asked
    // for again without end.
    ASSERT_GT(p.next, after);
    after = p.next;
    more = p.more;
  }
  EXPECT_GT(pages, 7);
  // Ids are collected in a set, so an operation sent twice counts once and cannot hide one that is
  // absent.
  EXPECT_EQ(static_cast<std::int64_t>(seen.size()), a.log_count(team) - 1) << "all but the huge one";
  EXPECT_EQ(after, a.last_seq(team));
}

// An editor signs operations whose texts grow six times when written as JSON (control characters
// in a record id). Pages are sized by what they write, so the devices after it still read them all.
TEST(LogPage, OperationsThatGrowOnTheWireStillTravel) {
  Node a("grow-a"), b("grow-b"), same("grow-same", a);
  auto team = team_of(a, b);
  b.insert_connection(team, "template");
  b.flush();
  auto peer = b.dial(a);
  for (char fill : {'\x01', '\x02', '\x03'}) {
    oplog::Op op = b.log_of(team).back();
    // A copy of a real operation gets an id of its own, so that it counts as new, and is signed
    // last, once the id and the record id have their final values.
    op.op_id = new_ulid_string();
    op.record_id = std::string(1024 * 1024, fill);
    auto sig = b.me.sign(op.signing_bytes());
    op.signature.assign(sig.begin(), sig.end());
    // The computed size must match the written JSON to the byte, escapes included, because pages
    // are filled by what operations take up when written.
    EXPECT_EQ(oplog::wire_size(op), Json(oplog::op_to_wire(op)).dump().size());
    auto pushed = std::get<response::Pushed>(ask(peer, request::SyncPush{team, {oplog::op_to_wire(op)}, std::nullopt}));
    ASSERT_EQ(pushed.applied, 1u);
  }
  for (std::int64_t after = 0, pages = 0; pages < 10; ++pages) {
    auto p = block_on(log_page(a.pool(), team, after, std::nullopt, 1000));
    EXPECT_LE(encode_message(Response{response::Log{wire_ops(p.ops), p.next, p.more}}).size(), kPageBytes);
    after = p.next;
    if (!p.more) break;
  }
  // The user's other device has to pull all three through the ordinary sync, not just through
  // direct calls to log_page.
  EXPECT_EQ(same.sync_error(a), "synced");
  EXPECT_EQ(same.log_count(team), a.log_count(team));
}

TEST(SyncServer, AnswersTeammatesWithinTheirWorkspaces) {
  Node a("server-a"), b("server-b"), stranger("server-s");
  auto team = team_of(a, b);
  // One more than a full page, so the first answer has to report that more follows.
  a.add_connections(team, 1001);
  auto peer = b.dial(a);
  EXPECT_EQ(peer.shared_teams, (std::vector<std::string>{team}));

  // Pages: limit 5000 gives 1000; the position the server keeps for b moves with them.
  auto first = ask(peer, request::SyncLog{team, 0, 5000});
  auto& log = std::get<response::Log>(first);
  EXPECT_EQ(log.ops.size(), 1000u);
  EXPECT_TRUE(log.more);
  // Serving a page moves the same position as pushing would: from a's side, `pushed_after` is how
  // far b has been given a's log.
  EXPECT_EQ(a.positions(b, team).pushed_after, log.next);

  // Pushes: the size limit, another workspace, duplicates only, and `through`.
  auto own = b.log_of(team);
  // Just over the limit: a larger push only costs time on a loaded machine.
  std::vector<WireOp> many(kMaxPushOps + 1, wire_ops(own).front());
  EXPECT_EQ(error_text(ask(peer, request::SyncPush{team, many, 5})),
            "badRequest: malformed message: an array with more than 1000 elements")
      << "refused while it is read";
  // Only the last operation names another workspace, which shows that one such operation refuses
  // the whole push, including those before it that match.
  auto foreign = wire_ops(own);
  foreign.back().team_id = a.personal;
  EXPECT_EQ(error_text(ask(peer, request::SyncPush{team, foreign, 5})),
            "badRequest: Operations from another workspace");
  EXPECT_EQ(a.positions(b, team).pulled_after, 0) << "a refused push records nothing";
  // The page b asked for above was only read here and not written to b's file, so b's log is still
  // what both devices exchanged at the start, and a knows all of it.
  auto dup = std::get<response::Pushed>(ask(peer, request::SyncPush{team, wire_ops(own), std::nullopt}));
  EXPECT_EQ(dup.applied, 0u);
  EXPECT_EQ(dup.duplicates, own.size());
  EXPECT_EQ(a.positions(b, team).pulled_after, 0) << "no through, no position";
  const int changes = a.data_changes;
  // Even a push of nothing but duplicates records `through`: the position tells how far b's log
  // has been seen, not what was new in it.
  ask(peer, request::SyncPush{team, wire_ops(own), 42});
  EXPECT_EQ(a.positions(b, team).pulled_after, 42);
  EXPECT_EQ(a.data_changes, changes) << "nothing new, no data-changed";

  // New operations are applied and wake the loop.
  b.insert_connection(team, "from b");
  b.flush();
  auto fresh = b.log_of(team);
  // New operations stand at the end of the log, so dropping as many as it held before leaves just
  // the ones made by this insert.
  fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(own.size()));
  auto pushed = std::get<response::Pushed>(ask(peer, request::SyncPush{team, wire_ops(fresh), 50}));
  EXPECT_EQ(pushed.applied, fresh.size());
  EXPECT_EQ(a.data_changes, changes + 1);
  // Taking the signal also clears it; a true result means the push had set it.
  EXPECT_TRUE(a.protocol->sync->wake.try_take());

  // Workspaces the peer holds no key for, and an unknown user.
  EXPECT_EQ(error_text(ask(peer, request::SyncLog{a.personal, 0, 10})), "forbidden: Not a member of this workspace");
  // An unknown user still gets a connection and an introduction, but is offered no workspace and
  // is refused when it asks for one by id.
  auto unknown = stranger.dial(a);
  EXPECT_TRUE(unknown.shared_teams.empty());
  EXPECT_EQ(error_text(ask(unknown, request::SyncPush{team, many, 1})),
            "badRequest: malformed message: an array with more than 1000 elements")
      << "no message longer than a push can be is read, whoever sends it";
  EXPECT_EQ(error_text(ask(unknown, request::SyncLog{team, 0, 10})), "forbidden: Not a member of this workspace");
}

// The names of the workspace's live connections on the device.
std::vector<std::string> connection_names(Node& d, const std::string& team) {
  std::vector<std::string> out;
  for (const auto& row :
       d.query("SELECT name FROM connections WHERE team_id = ? AND is_deleted = 0 ORDER BY name", team))
    out.push_back(row.get<std::string>(0));
  return out;
}

// False also when the device does not list the workspace at all, so a test that expects false
// should know that the workspace is there.
bool removed_here(Node& d, const std::string& team) {
  for (const auto& t : block_on(db::query_teams(d.pool())))
    if (t.team_id == team) return t.removed;
  return false;
}

// A team of a and b with one connection; a removes b (a new key for the rest) and writes more.
std::string removed_team(Node& a, Node& b) {
  auto team = team_of(a, b);
  a.insert_connection(team, "before");
  a.flush();
  // Only a's file changes from here on. b was last given the log before "before" was written, so
  // it knows neither that connection nor its own removal.
  a.set_member_deleted(team, b.user(), true);
  // The order matters: the key is renewed once b is marked as removed, so b does not hold the one
  // in force when "after" is written.
  block_on(membership::maintain_team(a.pool(), *a.vault, {team}));
  a.insert_connection(team, "after");
  a.flush();
  return team;
}

TEST(SyncServer, RemovedMemberReadsTheLogUpToItsRemovalAndNothingAfter) {
  Node a("removed-a"), b("removed-b");
  auto team = removed_team(a, b);
  ASSERT_FALSE(block_on(db::holds_current_key(a.pool(), team, b.user()))) << "the key was rotated";
  const auto removal = block_on(db::removal_position(a.pool(), team, b.user()));
  ASSERT_TRUE(removal.has_value());
  ASSERT_GT(a.last_seq(team), *removal) << "a wrote after the removal";

  auto peer = b.dial(a);
  EXPECT_EQ(peer.shared_teams, (std::vector<std::string>{team})) << "offered so that b learns of it";
  auto answer = ask(peer, request::SyncLog{team, 0, 1000});
  auto& log = std::get<response::Log>(answer);
  ASSERT_FALSE(log.ops.empty());
  // Although a's log goes on, b is told that nothing more follows, and `next` stops at the
  // removal; neither value shows that later operations exist.
  EXPECT_FALSE(log.more);
  EXPECT_EQ(log.next, *removal);
  EXPECT_EQ(log.ops.back().target_table, "team_members");
  EXPECT_EQ(log.ops.back().record_id, b.user());
  EXPECT_EQ(log.ops.back().action, "DELETE");
  // Asking again from the removal gives an empty page at the same position, so b's place in the
  // log cannot creep past it.
  auto rest = std::get<response::Log>(ask(peer, request::SyncLog{team, *removal, 1000}));
  EXPECT_TRUE(rest.ops.empty()) << "nothing written after the removal";
  EXPECT_EQ(rest.next, *removal);
  // The former member may still read up to its removal, but may no longer write.
  EXPECT_EQ(error_text(ask(peer, request::SyncPush{team, wire_ops(b.log_of(team)), 1})),
            "forbidden: Not a member of this workspace");
  EXPECT_EQ(a.positions(b, team).pushed_after, *removal);
}

TEST(SyncPeer, ARemovedMembersDeviceLearnsOfItAndStopsSyncingTheWorkspace) {
  // Whichever device starts the exchange, b ends up with the log up to its removal.
  for (const bool b_dials : {true, false}) {
    SCOPED_TRACE(b_dials ? "b pulls" : "a pushes");
    Node a("learns-a"), b("learns-b");
    auto team = removed_team(a, b);
    EXPECT_FALSE(removed_here(b, team));
    auto first = b_dials ? b.sync_with(a) : a.sync_with(b);
    EXPECT_TRUE(first.workspaces.empty()) << "the workspace no longer counts as synced";
    EXPECT_TRUE(removed_here(b, team));
    EXPECT_EQ(b.role_of(team, b.user()), std::nullopt);
    EXPECT_EQ(connection_names(b, team), (std::vector<std::string>{"before"}));
    // The removal takes the workspace out of what b offers when it introduces itself, which is why
    // the exchanges below carry nothing for it.
    auto offered = block_on(member_team_ids(b.pool(), b.user()));
    EXPECT_EQ(std::count(offered.begin(), offered.end(), team), 0) << "no longer offered in sync";

    // Later changes on either side travel no more.
    b.insert_connection(team, "written after");
    b.flush();
    a.insert_connection(team, "later");
    a.flush();
    auto again = b.sync_with(a);
    auto back = a.sync_with(b);
    // Both exchanges complete without an error, since sync_with would throw; they just have no
    // workspace left to carry.
    EXPECT_EQ(again.pulled + again.pushed + back.pulled + back.pushed, 0u);
    EXPECT_EQ(connection_names(b, team), (std::vector<std::string>{"before"})) << "b may no longer write there";
    EXPECT_EQ(connection_names(a, team), (std::vector<std::string>{"after", "before", "later"}));
  }
}

TEST(SyncPeer, AMemberWhoLeftIsNotTreatedAsRemoved) {
  Node a("left-a"), b("left-b");
  auto team = team_of(a, b);
  // Here b marks its own membership as deleted, whereas in removed_team a does it to b. Only the
  // second counts as a removal.
  b.set_member_deleted(team, b.user(), true);
  EXPECT_FALSE(removed_here(b, team));
  EXPECT_EQ(b.sync_with(a).workspaces, (std::vector<std::string>{team})) << "the leave goes out";
  EXPECT_EQ(a.role_of(team, b.user()), std::nullopt);
  // The member's role is gone on a, but no removal position is kept, so the cut-off that applies
  // to a removed member's log does not apply here.
  EXPECT_FALSE(block_on(db::removal_position(a.pool(), team, b.user())).has_value());
}

// A failed read becomes text as well, so a test compares one string whether the server answered or
// dropped the stream.
Task<std::string> read_answer(p2p::RecvStream& recv) {
  try {
    co_return error_text(co_await read_message<Response>(recv));
  } catch (const AppError& e) {
    co_return "failed: " + e.text();
  }
}

// Writes on a task of its own: the server may stop reading a request that is too long, and then
// the write never ends.
Task<void> write_request(std::shared_ptr<p2p::SendStream> send, std::string bytes) {
  // A failed write is expected when the server refuses a request partway; the test judges the
  // answer on the other half of the stream, so the error is dropped.
  try {
    co_await send->write_all(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    co_await send->finish();
  } catch (const AppError&) {
  }
}

// Raw bytes on one stream of the connection; the answer's text, or the reason the read failed.
std::string raw(p2p::Connection& conn, std::string bytes) {
  // The connection and the bytes are parameters, not captures: a coroutine keeps its parameters in
  // its own frame, while captures would live in the lambda object.
  return block_on([](p2p::Connection& conn, std::string bytes) -> Task<std::string> {
    auto stream = co_await conn.open_bi();
    // Shared ownership keeps the sending half alive for the writing task, which may still be
    // running when the answer has been read.
    auto send = std::make_shared<p2p::SendStream>(std::move(stream.first));
    asio::co_spawn(co_await asio::this_coro::executor, write_request(send, std::move(bytes)), asio::detached);
    co_return co_await read_answer(stream.second);
  }(conn, std::move(bytes)));
}

TEST(SyncServer, BadFramesAreAnsweredAndHarmNothing) {
  Node a("frames-a"), b("frames-b"), c("frames-c");
  auto team = team_of(a, b);
  c.add_user(a.me, "Admin");
  auto peer = b.dial(a);
  const auto before = a.log_count(team);
  // The third bad request ends the connection after its answer.
  for (const char* bad : {"not json", R"({"type":"syncLog","teamId":"t","after":0,"limit":1} x)",
                          R"({"type":"syncLog","teamId":"t","teamId":"u","after":0,"limit":1})"}) {
    // The inputs are text that is not JSON, a whole object with more text behind it, and an object
    // that repeats a key. Only the start of the answer is compared, so the parser's own wording
    // may vary.
    auto answer = raw(peer.connection, bad);
    EXPECT_EQ(answer.rfind("badRequest: malformed message: ", 0), 0u) << bad << ": " << answer;
  }
  auto end = block_on(peer.connection.closed());
  EXPECT_EQ(end.code, 1u);
  EXPECT_EQ(end.reason, "refused");

  EXPECT_EQ(a.log_count(team), before);
  // Another device syncs meanwhile; before the introduction a large request is refused and closed.
  auto other = c.dial(a);
  // Connecting through the endpoint directly leaves out the introduction that dial makes, so the
  // smaller limit for a first request applies; one byte over it is enough.
  p2p::NodeAddr where{a.endpoint->node_id(), a.endpoint->bound_sockets(), {}};
  auto fresh = block_on(c.endpoint->connect(where, kSyncAlpn));
  EXPECT_EQ(raw(fresh, std::string(kMaxFirstRequest + 1, ' ')), "badRequest: stream too long");
  EXPECT_EQ(block_on(fresh.closed()).reason, "refused");
  // The refusal ended only that one connection: b, whose bad requests caused it, can connect again
  // and sync.
  EXPECT_EQ(b.sync_error(a), "synced");
}

// A stranger who introduced itself sends requests of up to 16 MiB in the shapes that cost a reader
// most. Each is answered at once, echoing at most a kibibyte of it; a device of the same user
// syncs meanwhile.
TEST(SyncServer, CostlyRequestsAreAnsweredAsTheyAreRead) {
  Node a("costly-a"), same("costly-same", a), stranger("costly-s");
  auto team = a.found_team();
  a.add_connections(team, 3);
  // Repeats a numbered item until the text is within 64 bytes of kMaxMessage, then drops the last
  // comma so the JSON stays well formed. The numbers make each key different, so the limit on
  // members is met and not the check for repeated keys.
  auto fill = [](std::string head, const std::string& item, std::string tail) {
    for (std::size_t i = 0; head.size() + tail.size() < kMaxMessage - 64; ++i)
      head += fmt::format(fmt::runtime(item), i);
    head.pop_back();
    return head + tail;
  };
  // Each case is a function, so its large text is built when its turn comes and they are not all
  // held in memory together.
  const std::pair<std::function<std::string()>, std::string> cases[] = {
      {[&] { return fill(R"({"type":"syncLog",)", R"("k{}":0,)", "}"); },
       "badRequest: malformed message: an object with more than 32 members"},
      {[&] { return fill(R"({"type":"syncPush","teamId":"t","ops":[{)", R"("k{}":0,)", "}]}"); },
       "badRequest: malformed message: an object with more than 32 members"},
      {[&] { return fill(R"({"type":"syncPush","teamId":"t","ops":[)", "{{}},", "]}"); },
       "badRequest: malformed message: an array with more than 1000 elements"},
      {[] { return R"({"type":"syncLog","x":)" + std::string(100000, '[') + "}"; },
       "badRequest: malformed message: JSON nested deeper than 64 levels"},
      {[&] {
         // This one is well formed and gets past the parser; it is refused for membership, with a
         // fixed text that does not repeat the long id.
         return R"({"type":"syncLog","teamId":")" + std::string(kMaxMessage - 100, 't') + R"(","after":0,"limit":1})";
       },
       "forbidden: Not a member of this workspace"},
      {[] { return R"({"type":")" + std::string(kMaxMessage - 100, 'p') + R"("})"; },
       "badRequest: malformed message: unknown request type `" + std::string(980, 'p') + "..."},
  };
  // The last case shows where an echo is cut: 41 characters of message before the type, 980 of the
  // type and three dots make 1024.
  for (const auto& [make, expect] : cases) {
    // Each case dials anew, because a third bad request would end a shared connection before the
    // cases were through.
    auto peer = stranger.dial(a);
    EXPECT_EQ(raw(peer.connection, make()), expect);
  }
  EXPECT_EQ(same.sync_error(a), "synced");
  EXPECT_EQ(same.log_count(team), a.log_count(team));
}

TEST(SyncServer, StalledRequestIsAnsweredAndClosed) {
  // A read window of 1.5 seconds replaces the server's own, so the test need not wait that one
  // out.
  Node a("stall-a", Node::served_within(std::chrono::milliseconds(1500))), b("stall-b");
  auto peer = b.dial(a);
  auto answer = block_on([](p2p::Connection& conn) -> Task<std::string> {
    auto stream = co_await conn.open_bi();
    std::string part = R"({"type":"syncLog")";
    // The object is left open and the stream is not finished, so the server can neither parse the
    // request nor see its end, and only the time limit settles it.
    co_await stream.first.write_all(ByteView(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    co_return error_text(co_await read_message<Response>(stream.second));
  }(peer.connection));
  EXPECT_EQ(answer, "badRequest: read error: timed out");
  // A single stalled request ends the connection, unlike malformed ones, which are answered until
  // the third.
  EXPECT_EQ(block_on(peer.connection.closed()).reason, "refused");
}

TEST(SyncPeer, PullsAndPushesAndResumes) {
  Node a("peer-a"), b("peer-b");
  auto team = team_of(a, b);
  a.add_connections(team, 1200);
  b.add_connections(team, 30);
  // Taken before the sync, since b's 30 operations then join a's log behind this point. The pull
  // comes first, so b's position in a's log ends here.
  const auto a_end = a.last_seq(team);
  auto out = b.sync_with(a);
  EXPECT_EQ(out.workspaces, (std::vector<std::string>{team}));
  EXPECT_EQ(out.pulled, 1200u);
  EXPECT_EQ(out.pushed, 30u);
  EXPECT_EQ(b.data_changes, 1) << "once per workspace that brought something";
  EXPECT_EQ(sc_test::team_rows(a, team, sc_test::Columns::Synced),
            sc_test::team_rows(b, team, sc_test::Columns::Synced));
  EXPECT_EQ(b.positions(a, team).pulled_after, a_end);
  EXPECT_EQ(b.positions(a, team).pushed_after, b.last_seq(team)) << "past the operations that came from a";

  // Nothing new: nothing applied, positions unchanged.
  auto idle = b.sync_with(a);
  // a's log now goes on past b's position, but only with the 30 operations b sent, and these do
  // not count as pulled.
  EXPECT_EQ(idle.pulled + idle.pushed, 0u);
  EXPECT_EQ(idle.workspaces.size(), 1u);
  // The other way round: everything is a duplicate.
  auto back = a.sync_with(b);
  EXPECT_EQ(back.pulled + back.pushed, 0u);
  EXPECT_EQ(a.log_count(team), b.log_count(team));
}

TEST(SyncPeer, TeammatesOnlyGetWorkspacesBothBelongTo) {
  Node a("only-a"), b("only-b");
  auto team = team_of(a, b);
  // Only a belongs to this workspace and only b to the one founded below, so each direction has
  // one that must stay at home.
  auto second = a.found_team("Second");
  block_on(membership::maintain_team(a.pool(), *a.vault, {second}));
  // a's server lists neither to b (SyncExchange.AWelcomeListingOtherWorkspacesGetsNoRequestForThem
  // lists them and checks the client's side).
  auto unshared = b.found_team("B's");
  EXPECT_EQ(b.sync_with(a).workspaces, (std::vector<std::string>{team})) << "an unseen team from a teammate is skipped";
  EXPECT_EQ(b.log_count(second), 0);
  EXPECT_EQ(a.log_count(unshared), 0);
}

}  // namespace
