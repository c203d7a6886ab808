#include "net/sync/sync.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "db/teams.hpp"
#include "net/peers/peers.hpp"
#include "net/server/sync_server.hpp"
#include "oplog/apply.hpp"
#include "oplog/flush.hpp"
#include "oplog/team_id.hpp"

namespace spindlecrest::net {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string refusal_list(const std::vector<std::pair<std::string, std::string>>& refused) {
  std::string out = "[";
  for (std::size_t i = 0; i < refused.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + Json(refused[i].first).dump() + ", " + Json(refused[i].second).dump() + ")";
  }
  return out + "]";
}

// Runs both at once and waits for both; a failure of the first is rethrown before one of the second.
template <class A, class B>
Task<std::pair<A, B>> both(Task<A> first, Task<B> second) {
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(first), asio::deferred),
                                                       asio::co_spawn(executor, std::move(second), asio::deferred));
  auto done = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (std::get<1>(done)) std::rethrow_exception(std::get<1>(done));
  if (std::get<3>(done)) std::rethrow_exception(std::get<3>(done));
  co_return std::pair<A, B>{std::move(std::get<2>(done)), std::move(std::get<4>(done))};
}

Task<Response> ask_page(p2p::Connection& conn, const std::string& team_id, std::int64_t after,
                        std::chrono::milliseconds deadline) {
  Request ask = request::SyncLog{team_id, after, kSyncPage};
  co_return co_await send_request(conn, ask, deadline);
}

// Applies one pulled page and stores the position after it; the number newly stored.
Task<std::uint64_t> store_page(const SyncProtocol& protocol, std::vector<WireOp> ops, const std::string& node_id,
                               const std::string& team_id, std::int64_t next) {
  // A page is the asked workspace's or nothing: one operation of another one refuses it whole.
  for (const auto& op : ops) {
    if (op.team_id != team_id) throw AppError::net("The device sent operations of another workspace");
  }
  std::uint64_t stored = 0;
  if (!ops.empty()) {
    auto batch = oplog::ops_from_wire(ops);
    ops.clear();
    auto outcome = co_await take_remote_ops(protocol, std::move(batch), node_id);
    if (!outcome.rejected.empty())
      log::warn(log::kSync, "refused {} operations from {}: {}", outcome.rejected.size(), log::safe(node_id),
                log::safe(refusal_list(outcome.rejected), 4096));
    if (outcome.key_error) log::warn(log::kSync, "team {}: {}", log::safe(team_id), log::safe(*outcome.key_error));
    stored = outcome.stored();
  }
  co_await peers::record_pulled_after(*protocol.pool, node_id, team_id, next);
  co_return stored;
}

// One page of this device's operations, encoded for the device.
struct OutPage {
  std::int64_t next = 0;
  bool more = false;
  std::optional<std::string> request;  // none when the page holds no operation to send
};

Task<OutPage> read_out_page(const SyncProtocol& protocol, const std::string& node_id, const std::string& team_id,
                            std::int64_t after, std::int64_t through) {
  auto page = co_await log_page(*protocol.pool, team_id, after, node_id, kSyncPage, through);
  OutPage out{page.next, page.more, std::nullopt};
  if (!page.ops.empty()) {
    request::SyncPush push{team_id, {}, page.next};
    push.ops.reserve(page.ops.size());
    for (const auto& op : page.ops) push.ops.push_back(oplog::op_to_wire(op));
    page.ops.clear();
    out.request = encode_message(Request(std::move(push)));
  }
  co_return out;
}

// Sends one page (when it holds operations) and stores the position after it; the number the
// device newly stored.
Task<std::uint64_t> push_page(const SyncProtocol& protocol, p2p::Connection& conn, const std::string& node_id,
                              const std::string& team_id, OutPage page, std::chrono::milliseconds deadline) {
  std::uint64_t applied = 0;
  if (page.request) {
    Response answer = co_await send_encoded_request(conn, std::move(*page.request), deadline);
    auto* pushed = std::get_if<response::Pushed>(&answer);
    if (!pushed) throw response_error(answer);
    applied = pushed->applied;
  }
  co_await peers::record_pushed_after(*protocol.pool, node_id, team_id, page.next);
  co_return applied;
}

// Whether the workspace may be pulled from and pushed to this device's peer: the same user's
// devices follow the welcome; a teammate must hold the current key here and be a live member
// whose row carries the certificate's key.
Task<bool> may_offer(const SyncProtocol& protocol, Trust trust, const std::string& team, const VerifiedCert& peer) {
  if (trust == Trust::SameUser) co_return true;
  const auto& user = peer.cert.user_id;
  const bool holds = co_await db::holds_current_key(*protocol.pool, team, user);
  if (!holds) co_return false;
  // Named first: g++ 12 mishandles a co_await inside a larger expression.
  auto role = co_await db::member_role_with_key(*protocol.pool, team, user,
                                                db::Blob(peer.signing_key.begin(), peer.signing_key.end()));
  co_return role.has_value();
}

Task<PeerSyncOutcome> sync_connected(const SyncProtocol& protocol, ConnectedPeer& peer, const std::string& node_id,
                                     std::chrono::milliseconds deadline) {
  co_await remember_peer(protocol, peer.cert, peer.connection.remote_address());
  const auto& user = peer.cert.cert.user_id;
  Trust trust = co_await classify_peer(protocol, user, peer.cert.signing_key);
  // A stranger may be a removed member, sent its removal below; each workspace decides the rest.
  if (trust == Trust::KeyMismatch) throw AppError::net("This device's identity changed; it isn't synced with anymore");
  const std::string own_user = protocol.vault->vault_identity()->user_id;
  auto mine = co_await member_team_ids(*protocol.pool, own_user);
  auto forgotten = co_await forgotten_teams(*protocol.pool);
  PeerSyncOutcome outcome;
  for (const auto& team : peer.shared_teams) {
    if (trust != Trust::SameUser && !oplog::is_shared_team(team)) continue;
    const bool wanted =
        contains(mine, team) || (trust == Trust::SameUser && oplog::is_shared_team(team) && !contains(forgotten, team));
    if (!wanted) continue;
    const bool offered = co_await may_offer(protocol, trust, team, peer.cert);
    if (!offered) {
      // A removed teammate's device is sent the log up to its removal, nothing from it is taken.
      auto through = co_await readable_through(protocol, peer.cert, team);
      if (through)
        outcome.pushed += co_await push_workspace(protocol, peer.connection, node_id, team, deadline, *through);
      continue;
    }
    auto pulled = co_await sync_workspace(protocol, peer.connection, node_id, team, deadline);
    if (pulled > 0) protocol.notify_change(true);
    outcome.pulled += pulled;
    // The pull brought this user's removal: nothing more goes either way.
    auto removal = co_await db::removal_position(*protocol.pool, team, own_user);
    if (removal) continue;
    co_await oplog::flush(*protocol.pool, *protocol.vault);
    outcome.pushed += co_await push_workspace(protocol, peer.connection, node_id, team, deadline);
    outcome.workspaces.push_back(team);
  }
  co_return outcome;
}

}  // namespace

Task<std::vector<std::string>> member_team_ids(db::Handle& db, std::string user_id) {
  co_return co_await db::teams_shared_with(db, std::move(user_id));
}

Task<std::vector<std::string>> forgotten_teams(db::Handle& db) {
  std::vector<std::string> out;
  auto value = co_await db.scalar<std::string>("SELECT value FROM app_settings WHERE key = 'teams.forgotten'");
  if (!value) co_return out;
  Json list;
  try {
    list = parse_json(*value);
  } catch (const std::exception&) {
    co_return out;
  }
  if (!list.is_array()) co_return out;
  for (const auto& id : list) {
    if (!id.is_string()) co_return std::vector<std::string>{};
    out.push_back(id.get<std::string>());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  co_return out;
}

Task<std::uint64_t> sync_workspace(const SyncProtocol& protocol, p2p::Connection& conn, std::string node_id,
                                   std::string team_id, std::chrono::milliseconds deadline) {
  auto positions = co_await peers::sync_positions(*protocol.pool, node_id, team_id);
  std::int64_t after = positions.pulled_after;
  std::uint64_t applied = 0;
  auto held =
      co_await protocol.pool->scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE team_id = ?", team_id);
  const std::int64_t most_pages = held.value_or(0) / kSyncPage + kExtraPages;
  std::int64_t pages = 0;
  Response answer = co_await ask_page(conn, team_id, after, deadline);
  while (true) {
    auto* log = std::get_if<response::Log>(&answer);
    if (!log) throw response_error(answer);
    if (log->more && log->next <= after) throw AppError::net("The device's log went backwards");
    const std::int64_t next = std::max(after, log->next);
    auto store = store_page(protocol, std::move(log->ops), node_id, team_id, next);
    if (log->more && ++pages >= most_pages) {
      log::warn(log::kSync, "team {}: {} pages from {} in one exchange; the rest waits for the next", team_id, pages,
                node_id);
      const auto stored = co_await std::move(store);
      co_return applied + stored;
    }
    if (!log->more) {
      const auto stored = co_await std::move(store);
      co_return applied + stored;
    }
    // The next page is asked for while this one is applied; the connection still carries one
    // request at a time.
    auto ask = ask_page(conn, team_id, next, deadline);
    auto done = co_await both(std::move(store), std::move(ask));
    applied += done.first;
    after = next;
    answer = std::move(done.second);
  }
}

Task<std::uint64_t> push_workspace(const SyncProtocol& protocol, p2p::Connection& conn, std::string node_id,
                                   std::string team_id, std::chrono::milliseconds deadline, std::int64_t through) {
  auto positions = co_await peers::sync_positions(*protocol.pool, node_id, team_id);
  std::int64_t after = positions.pushed_after;
  std::uint64_t sent = 0;
  auto page = co_await read_out_page(protocol, node_id, team_id, after, through);
  while (page.next > after) {
    const std::int64_t next = page.next;
    const bool more = page.more;
    auto push = push_page(protocol, conn, node_id, team_id, std::move(page), deadline);
    if (!more) {
      const auto applied = co_await std::move(push);
      sent += applied;
      break;
    }
    // The following page is read and encoded while the device applies this one.
    auto read = read_out_page(protocol, node_id, team_id, next, through);
    auto done = co_await both(std::move(push), std::move(read));
    sent += done.first;
    page = std::move(done.second);
    after = next;
  }
  co_return sent;
}

Task<PeerSyncOutcome> sync_peer(p2p::Endpoint& endpoint, const SyncProtocol& protocol, std::string node_id,
                                NetTimings timings) {
  ConnectedPeer peer = co_await connect_peer(endpoint, protocol, node_id, timings);
  // Past the exchange's deadline the connection closes, which fails whatever waits on it.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer deadline(co_await asio::this_coro::executor, timings.exchange);
  deadline.async_wait([conn = peer.connection, expired](boost::system::error_code ec) mutable {
    if (ec) return;
    *expired = true;
    conn.close(0, "done");
  });
  std::exception_ptr failure;
  PeerSyncOutcome outcome;
  try {
    outcome = co_await sync_connected(protocol, peer, node_id, timings.request);
  } catch (...) {
    failure = std::current_exception();
  }
  deadline.cancel();
  peer.connection.close(0, "done");
  if (failure && *expired) throw AppError::net("The exchange took too long");
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

}  // namespace spindlecrest::net
