/*
 * Gives tests direct handles on the running program: commands that fill the database, feed a
 * channel, dial a peer, apply remote operations and raise events. Everything enters through
 * register_test_commands, and the helpers before it do the bulk inserts, the dialling and the
 * shaping of JSON answers. Commands added with add_main are plain functions, while those added
 * with add_task are coroutines that can wait for the database, the network or a timer. Arguments
 * come from the CommandContext, and those with a range are checked before anything is written or
 * sent.
 */
#include "test_commands.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "crypto/crypto.hpp"
#include "net/cert/cert.hpp"
#include "net/connect/connect.hpp"
#include "net/node/lifecycle.hpp"
#include "net/peers/peers.hpp"
#include "oplog/apply.hpp"
#include "oplog/op.hpp"
#include "state/after_change.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {
namespace {

// Expects the caller to hold a transaction. The twelve tags go in first because the rows of
// connection_tags need their ids; they are written even when `count` is 0.
void seed_connections(db::Connection& conn, const std::string& team, std::int64_t count) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"env", {"prod", "dev", "staging"}},
      {"role", {"web", "db", "cache", "queue"}},
      {"site", {"ams", "fra", "nyc", "sfo", "sgp"}}};
  auto now = now_ms();
  std::vector<std::vector<std::string>> tag_ids(kinds.size());
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (const auto& value : kinds[k].second) {
      tag_ids[k].push_back(new_ulid_string());
      conn.execute("INSERT INTO tags (id, team_id, key, value, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                   tag_ids[k].back(), team, kinds[k].first, value, now, now);
    }
  }
  for (std::int64_t i = 0; i < count; ++i) {
    auto n = static_cast<std::size_t>(i);
    auto id = new_ulid_string();
    // The name follows the tags and ends in the index, so it is unique within a run: i = 5 gives
    // "db-staging-5", with the user "deploy" because 5 is odd.
    auto name = kinds[1].second[n % 4] + "-" + kinds[0].second[n % 3] + "-" + std::to_string(i);
    conn.execute(
        "INSERT INTO connections (id, team_id, name, host, username, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, team, name, name + ".example.net", i % 2 == 0 ? "root" : "deploy", now, now);
    // The ids stand in the order of `kinds`, so the same remainders pick the tags that the name
    // spells out. For i = 5 these are staging, db and ams; the mix repeats after 60 connections.
    for (const auto& ids : tag_ids) {
      conn.execute("INSERT INTO connection_tags (connection_id, tag_id, team_id, updated_at) VALUES (?, ?, ?, ?)", id,
                   ids[n % ids.size()], team, now);
    }
  }
}

// Runs `body` in one transaction on `conn`: all of its writes or none.
template <class F>
void in_one_transaction(db::Connection& conn, F&& body) {
  // SQLite does not nest BEGIN, so `body` must not open a transaction of its own.
  conn.execute_script("BEGIN");
  try {
    body();
    conn.execute_script("COMMIT");
  } catch (...) {
    // A COMMIT that throws lands here too. The exception goes on to the caller after the rollback,
    // so the command fails instead of answering a count.
    conn.execute_script("ROLLBACK");
    throw;
  }
}

// Peers of `count` made-up users: every third added by hand, every tenth with a failed contact.
void seed_peers(db::Connection& conn, std::int64_t count) {
  auto now = now_ms();
  for (std::int64_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 32> node{};
    std::array<std::uint8_t, 32> key{};
    // The ids are drawn anew on each run, while the user and device names start again at USEED0
    // and DSEED0.
    random_bytes(node);
    random_bytes(key);
    auto n = std::to_string(i);
    auto address = "[\"10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1:47474\"]";
    std::optional<std::string> error;
    if (i % 10 == 0) error = "The device didn't answer (timed out)";
    // Each peer was last seen a minute before the one ahead of it, so i = 60 lies an hour back and
    // lists sorted by time have a definite order.
    conn.execute(
        "INSERT INTO peers (node_id, user_id, device_id, display_name, user_key, addresses, is_manual, discovered_at,"
        " last_seen, last_error, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        to_hex(node), "USEED" + n, "DSEED" + n, "Device " + n, db::Blob(key.begin(), key.end()), address,
        i % 3 == 0 ? 1 : 0, now, now - i * 60'000, error, now);
  }
}

Json pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Starting from an array makes an empty list answer [] and not null.
  Json out = Json::array();
  for (const auto& [a, b] : pairs) out.push_back(Json::array({a, b}));
  return out;
}

// Every key is present in each answer; a missing key error becomes null, so a test can read the
// fields without checking for them.
Json outcome_json(const oplog::ApplyOutcome& o) {
  return Json{{"applied", o.applied},
              {"duplicates", o.duplicates},
              {"pending", o.pending},
              {"mergedTags", o.merged_tags},
              {"rejected", pairs_json(o.rejected)},
              {"failed", pairs_json(o.failed)},
              {"keyWorkspaces", Json(std::vector<std::string>(o.key_workspaces.begin(), o.key_workspaces.end()))},
              {"keyError", o.key_error ? Json(*o.key_error) : Json(nullptr)}};
}

// Dials a peer by node id at the given addresses and introduces both devices to each other.
Task<Json> contact_peer(NetState& net, std::string node_id, std::vector<std::string> addresses) {
  // A malformed id ends the command before a peer row is written for it.
  if (!p2p::NodeId::parse(node_id)) throw AppError::validation("Invalid node ID");
  net::NodeHandles node;
  {
    // The lock covers only the copying of the handles. Dialling can take long and must not hold up
    // others that want the lock.
    auto guard = co_await net.running_lock.lock();
    node = net::running_node(net);
  }
  // connect_peer is handed the node id but no addresses, so they have to be stored before the
  // dial.
  co_await net::peers::add_manual_peer(*net.pool, node_id, std::move(addresses));
  auto peer = co_await net::connect_peer(*node.endpoint, *node.handler, node_id, net.timings);
  std::optional<AppError> failure;
  try {
    co_await net::remember_peer(*node.handler, peer.cert, peer.connection.remote_address());
  } catch (const AppError& e) {
    // Kept instead of thrown on the spot, so that the connection is closed first and the caller
    // still gets the error.
    failure = e;
  }
  peer.connection.close(0, "done");
  if (failure) throw *failure;
  // Needs only the certificate, so it can run after the close; it is reached only when the peer
  // was remembered.
  auto trust = co_await net::classify_peer(*node.handler, peer.cert.cert.user_id, peer.cert.signing_key);
  co_return Json{{"trust", net::trust_name(trust)},      {"userId", peer.cert.cert.user_id},
                 {"deviceId", peer.cert.cert.device_id}, {"displayName", peer.cert.cert.display_name},
                 {"appVersion", peer.app_version},       {"sharedTeams", peer.shared_teams}};
}

}  // namespace

void register_test_commands(Dispatcher& d) {
  d.add_main("test_echo", [](CommandContext& c) -> Json { return c.args.required<Json>("value"); });
  d.add_task("test_fail", [](CommandContext& c) -> Task<Json> {
    auto text = c.args.required<std::string>("text");
    throw AppError::validation(text);
    // Never reached, but it makes the lambda a coroutine: the error is then raised inside the
    // task, not by the call that creates it.
    co_return nullptr;
  });
  d.add_task("test_stream", [](CommandContext& c) -> Task<Json> {
    auto count = c.args.required<std::int64_t>("count");
    auto bytes = c.args.optional<std::int64_t>("bytes").value_or(0);
    auto chunk = c.args.optional<std::int64_t>("chunk").value_or(64 * 1024);
    // pauseAbove and resumeBelow: the output pauses while the page has more than pauseAbove bytes
    // still to take, until it is down to resumeBelow; the answer is then the most it ever had.
    auto pause_above = c.args.optional<std::int64_t>("pauseAbove");
    auto resume_below = c.args.optional<std::int64_t>("resumeBelow").value_or(0);
    auto channel = c.args.channel("channel");
    // A chunk of 0 would never advance `sent`. A resumeBelow over pauseAbove, such as 200 over
    // 100, would make a queue of 150 bytes count as paused and resumed at once.
    if (count < 0 || bytes < 0 || chunk <= 0 || resume_below < 0 || (pause_above && *pause_above < resume_below)) {
      throw AppError::validation("counts must not be negative");
    }
    // These messages go out without a look at the queue; pausing applies only between the byte
    // chunks that follow.
    for (std::int64_t i = 0; i < count; ++i) channel->send(Json{{"seq", i}});
    asio::steady_timer timer(Runtime::get().executor());
    std::size_t most_queued = 0;
    std::vector<std::uint8_t> buf;
    for (std::int64_t sent = 0; sent < bytes;) {
      // Checked before a chunk is sent, not after, so the queue can rise above pauseAbove by about
      // one chunk.
      if (pause_above && channel->queued_bytes() > static_cast<std::size_t>(*pause_above)) {
        // Bounded: a page that takes nothing for about a minute ends the stream.
        int idle_ms = 0;
        for (std::size_t last = channel->queued_bytes(); last > static_cast<std::size_t>(resume_below);) {
          if (idle_ms >= 60'000) throw AppError::validation("the page took nothing for a minute");
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
          std::size_t now = channel->queued_bytes();
          // Any shrinking of the queue resets the count, so a slow page is waited for and only one
          // that stands still runs into the limit.
          idle_ms = now < last ? 0 : idle_ms + 1;
          last = now;
        }
      }
      // The last chunk takes what is left: 100000 bytes in chunks of 65536 go out as 65536 and
      // 34464.
      auto n = std::min(chunk, bytes - sent);
      buf.resize(static_cast<std::size_t>(n));
      // The pattern runs on across chunks, since it counts from the start of the stream. With
      // chunks of 65536 the second one begins with 25, so a lost or swapped chunk shows up in the
      // values.
      for (std::int64_t j = 0; j < n; ++j)
        buf[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>((sent + j) % 251);
      channel->send_bytes(buf);
      // Taken right after the send, when the queue is at its fullest as seen from here.
      most_queued = std::max(most_queued, channel->queued_bytes());
      sent += n;
    }
    channel->send("done");
    // With pauseAbove the answer is the peak, and drainMs is not looked at.
    if (pause_above) co_return most_queued;
    // drainMs: waits up to that long for the page to have taken everything, and answers what it
    // has not.
    if (auto drain = c.args.optional<std::int64_t>("drainMs")) {
      asio::steady_timer timer(Runtime::get().executor());
      // Time is counted in steps of 10, so a drainMs of 25 allows three waits; 0 answers the
      // queue's size at once.
      for (std::int64_t waited = 0; channel->queued_bytes() > 0 && waited < *drain; waited += 10) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return channel->queued_bytes();
    }
    co_return count;
  });
  // `count` connections in the Personal workspace, each with an env, a role and a site tag, in one
  // transaction; nothing is queued for the log, so later writes stay quick.
  d.add_task("test_seed_connections", [](CommandContext& c) -> Task<Json> {
    auto count = c.args.required<std::int64_t>("count");
    if (count < 0 || count > 100'000) throw AppError::validation("count must be 0 to 100000");
    auto personal =
        co_await c.state.db->scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0");
    if (!personal) throw AppError::not_found("team");
    // Captures by reference, which holds because `with` is awaited below while the coroutine's
    // locals are still alive.
    auto seed = [&](db::Connection& conn) {
      in_one_transaction(conn, [&] {
        seed_connections(conn, *personal, count);
        // Empties the whole table, including entries that waited there before this command, so
        // seed before making changes that must reach the log. Being in the same transaction, the
        // deletion is undone if the seeding fails.
        conn.execute_script("DELETE FROM oplog_outbox");
      });
    };
    co_await c.state.db->with(seed);
    co_return count;
  });
  d.add_task("test_seed_peers", [](CommandContext& c) -> Task<Json> {
    auto count = c.args.required<std::int64_t>("count");
    if (count < 0 || count > 10'000) throw AppError::validation("count must be 0 to 10000");
    auto seed = [&](db::Connection& conn) { in_one_transaction(conn, [&] { seed_peers(conn, count); }); };
    co_await c.state.db->with(seed);
    co_return count;
  });
  d.add_main("test_notify", [](CommandContext& c) -> Json {
    c.state.net.notify_change(c.args.required<bool>("data"));
    return nullptr;
  });
  d.add_main("test_set_share_address", [](CommandContext& c) -> Json {
    *c.state.net.share_address_set.lock() = c.args.optional<std::string>("address");
    return nullptr;
  });
  // Adds a member row to a team as this device's user would, and signs it.
  d.add_task("test_add_member", [](CommandContext& c) -> Task<Json> {
    auto team_id = c.args.required<std::string>("teamId");
    auto user_id = c.args.required<std::string>("userId");
    auto name = c.args.required<std::string>("displayName");
    auto role = c.args.required<std::string>("role");
    auto ed = from_hex(c.args.required<std::string>("ed25519"));
    auto x = from_hex(c.args.required<std::string>("x25519"));
    // Bad hex in either key ends the command before the row is written.
    if (!ed || !x) throw AppError::validation("keys must be hex");
    // The row names this user in added_by, so a locked vault, which yields no identity, stops the
    // command here.
    auto identity = c.state.vault->vault_identity();
    if (!identity) throw AppError::validation("the vault is locked");
    const auto now = now_ms();
    co_await c.state.db->execute(
        "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, added_by,"
        " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        team_id, user_id, name, role, db::Blob(*ed), db::Blob(*x), identity->user_id, now, now);
    // Comes after the insert, because the new row has to be there to be signed.
    co_await sign_pending_changes(c.state);
    co_return nullptr;
  });
  d.add_task("test_contact_peer", [](CommandContext& c) -> Task<Json> {
    auto node_id = c.args.required<std::string>("nodeId");
    auto addresses = c.args.optional<std::vector<std::string>>("addresses").value_or(std::vector<std::string>{});
    co_return co_await contact_peer(c.state.net, std::move(node_id), std::move(addresses));
  });
  d.add_task("test_apply_ops", [](CommandContext& c) -> Task<Json> {
    auto wire = c.args.required<std::vector<oplog::WireOp>>("ops");
    auto source = c.args.required<std::string>("sourceNode");
    auto outcome = co_await oplog::apply_remote_ops(*c.state.db, *c.state.vault, oplog::ops_from_wire(wire), source);
    // A batch that stored nothing still answers its outcome, but raises no event.
    if (outcome.stored() > 0) c.state.net.notify_change(true);
    co_return outcome_json(outcome);
  });
  d.add_main("test_emit", [](CommandContext& c) -> Json {
    auto event = c.args.required<std::string>("event");
    // A payload left out is emitted as null.
    auto payload = c.args.optional<Json>("payload").value_or(nullptr);
    c.shell.emit(event, payload);
    return nullptr;
  });
}

}  // namespace spindlecrest
