/*
 * Answers the log, push and join requests of a connected device and decides which workspaces it
 * may read or write. handle_request picks the handler by request type; a log request first gets a
 * reading limit from readable_through and then one page up to it, and a push must pass
 * peer_may_sync before its operations are applied. Both rest on the peer's trust class and on the
 * keys and memberships in the database, asked anew for each request. A reader walks a log by
 * sending each page's next as the following after.
 */
#include "net/server/sync_server.hpp"

#include <algorithm>
#include <cctype>

#include "core/log.hpp"
#include "db/teams.hpp"
#include "net/join/redeem.hpp"
#include "net/peers/peers.hpp"
#include "oplog/apply.hpp"
#include "oplog/flush.hpp"
#include "oplog/store.hpp"
#include "oplog/team_id.hpp"

namespace spindlecrest::net {

namespace {

// At least the bytes a text column takes written as a JSON string (its quotes and backslashes
// escaped; control characters take more).
#define SC_WIRE_TEXT(c)                                                                         \
  "(length(CAST(" c " AS BLOB)) + length(" c ") - length(replace(" c ", '\"', '')) + length(" c \
  ") - length(replace(" c ", '\\', '')))"

// A lower bound of one operation's wire form, so that operations which cannot fit are not read.
constexpr std::string_view kWireSizeAtLeast =
    SC_WIRE_TEXT("op_id") " + " SC_WIRE_TEXT("team_id") " + " SC_WIRE_TEXT("target_table") " + " SC_WIRE_TEXT("record_id") " + " SC_WIRE_TEXT(
        "payload_json") " + " SC_WIRE_TEXT("hlc") " + " SC_WIRE_TEXT("author_user_id") " + " SC_WIRE_TEXT("author_device_id") " + 2 * length(signature)";

// Gives a device one spelling of its node id, so that the source_node stored by a push matches the
// one a later log request excludes. The lambda takes unsigned char because std::tolower is
// undefined for negative values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

struct Candidate {
  std::int64_t seq;
  std::int64_t bytes;
  std::string op_id;
};

// Tracks which operations go into the page separately from how far the reader has got. The
// position also moves past oversized operations, so a page can be empty and still advance.
// Whenever more is true, next is greater than after, so a reader that continues until more is
// false can't loop.
LogPage read_page(db::Connection& c, const std::string& team_id, std::int64_t after,
                  const std::optional<std::string>& exclude_node, std::uint32_t limit, std::int64_t through) {
  const std::uint32_t effective = limit == 0 ? 1 : std::min(limit, kMaxPageOps);
  // In SQL, NULL <> ?3 gives NULL rather than true, so without the IS NULL test the rows that have
  // no source would drop out of the page.
  const std::string exclusion = exclude_node ? " AND (source_node IS NULL OR source_node <> ?3)" : "";
  // Sizes first, so that operations which cannot go into the page are never read; then each one's
  // real wire form decides.
  const std::string sizes = "SELECT rowid, " + std::string(kWireSizeAtLeast) +
                            ", op_id FROM operations_log WHERE team_id = ?1 AND rowid > ?2 AND rowid <= ?5" +
                            exclusion + " ORDER BY rowid LIMIT ?4";
  // One row beyond the limit is asked for, just to learn whether the log goes on: with a limit of
  // 100, getting 101 rows sets more, and the loop still handles 100.
  auto rows =
      c.query(sizes, team_id, after, exclude_node.value_or(""), static_cast<std::int64_t>(effective) + 1, through);
  LogPage page;
  page.more = rows.size() > effective;
  std::size_t bytes = 64;
  std::int64_t last = after;
  // The first operation is let in even past kPageBytes: one of 10 MiB travels alone, and the next
  // one ends the page. Refusing it would leave the reader stuck in front of it.
  auto fits = [&](std::size_t size) { return page.ops.empty() || bytes + size + 1 <= kPageBytes; };
  auto too_large = [&](const db::Row& row, std::size_t size) {
    log::error(log::kSync, "operation {} is too large to sync ({} bytes)", log::safe(row.get<std::string>(2)), size);
  };
  for (std::size_t i = 0; i < std::min<std::size_t>(rows.size(), effective); ++i) {
    const auto seq = rows[i].get<std::int64_t>(0);
    const auto at_least = static_cast<std::size_t>(rows[i].get<std::int64_t>(1));
    // A lower bound over the limit proves the real size is over it too, so the row is dropped
    // without loading its payload.
    if (at_least > kMaxOpBytes) {
      too_large(rows[i], at_least);
      last = seq;
      continue;
    }
    if (!fits(at_least)) {
      page.more = true;
      break;
    }
    auto op = oplog::read_op(c.query(std::string(oplog::kSelectOp) + " WHERE rowid = ?", seq).at(0));
    const std::size_t size = oplog::wire_size(op);
    if (size > kMaxOpBytes) {
      too_large(rows[i], size);
      last = seq;
      continue;
    }
    if (!fits(size)) {
      page.more = true;
      break;
    }
    bytes += size + 1;
    page.ops.push_back(std::move(op));
    last = seq;
  }
  if (page.more) {
    page.next = last;
  } else {
    // The reader is up to date, so next goes to the highest position in range, counting operations
    // left out by exclude_node. With after 10, a page holding 12 and a 13 that came from the
    // reader, next becomes 13 and 13 isn't scanned again. With nothing in range MAX is NULL and
    // next stays at after.
    auto top = c.query("SELECT MAX(rowid) FROM operations_log WHERE team_id = ? AND rowid > ? AND rowid <= ?", team_id,
                       after, through);
    auto max = top.at(0).get<std::optional<std::int64_t>>(0);
    page.next = max ? *max : after;
  }
  return page;
}

db::Blob key_blob(const VerifiedCert& peer) { return db::Blob(peer.signing_key.begin(), peer.signing_key.end()); }

Response forbidden() { return error_response(ErrorCode::Forbidden, "Not a member of this workspace"); }

Task<Response> serve_log(const request::SyncLog& req, const SyncProtocol& protocol, const VerifiedCert& peer) {
  auto through = co_await readable_through(protocol, peer, req.team_id);
  if (!through) co_return forbidden();
  co_await oplog::flush(*protocol.pool, *protocol.vault);
  const std::string node = lower(peer.cert.node_id);
  auto page = co_await log_page(*protocol.pool, req.team_id, req.after, node, req.limit, *through);
  co_await peers::record_pushed_after(*protocol.pool, node, req.team_id, page.next);
  response::Log log;
  log.ops.reserve(page.ops.size());
  for (const auto& op : page.ops) log.ops.push_back(oplog::op_to_wire(op));
  log.next = page.next;
  log.more = page.more;
  co_return log;
}

Task<Response> serve_push(const request::SyncPush& req, const SyncProtocol& protocol, const VerifiedCert& peer) {
  const bool may = co_await peer_may_sync(protocol, peer, req.team_id);
  if (!may) co_return forbidden();
  if (req.ops.size() > kMaxPushOps) co_return error_response(ErrorCode::BadRequest, "Too many operations in one push");
  // Permission was checked for req.team_id alone, so one operation naming another workspace
  // refuses the whole push before anything is applied.
  for (const auto& op : req.ops) {
    if (op.team_id != req.team_id) co_return error_response(ErrorCode::BadRequest, "Operations from another workspace");
  }
  const std::string node = lower(peer.cert.node_id);
  auto outcome = co_await take_remote_ops(protocol, oplog::ops_from_wire(req.ops), node);
  if (outcome.key_error) log::warn(log::kSync, "team {}: {}", log::safe(req.team_id), log::safe(*outcome.key_error));
  // Recorded after the apply: if that throws, the pull position stays where it was.
  if (req.through) co_await peers::record_pulled_after(*protocol.pool, node, req.team_id, *req.through);
  // A push that stored nothing stays quiet. Otherwise the sync loop is woken, so that the new
  // operations can travel on to other devices.
  if (outcome.stored() > 0) {
    protocol.notify_change(true);
    protocol.sync->wake.notify();
  }
  co_return response::Pushed{outcome.stored(), outcome.duplicates, outcome.rejected.size()};
}

}  // namespace

Task<LogPage> log_page(db::Pool& pool, std::string team_id, std::int64_t after, std::optional<std::string> exclude_node,
                       std::uint32_t limit, std::int64_t through) {
  // One read transaction covers the size query, the loads and the MAX lookup. Without it, an
  // operation logged between them could raise MAX, and next would pass over it without its ever
  // being sent.
  auto tx = co_await pool.begin(db::TxMode::Read);
  LogPage page =
      co_await tx.with([&](db::Connection& c) { return read_page(c, team_id, after, exclude_node, limit, through); });
  co_await tx.commit();
  co_return page;
}

Task<oplog::ApplyOutcome> take_remote_ops(const SyncProtocol& protocol, std::vector<oplog::Op> ops,
                                          std::string source_node) {
  auto outcome =
      co_await oplog::apply_remote_ops(*protocol.pool, *protocol.vault, std::move(ops), std::move(source_node));
  if (!outcome.key_workspaces.empty()) co_await protocol.sync->served.judge_all();
  co_return outcome;
}

bool may_hold(Trust trust, std::string_view team_id) {
  if (trust == Trust::SameUser) return true;
  return trust == Trust::KnownUser && oplog::is_shared_team(team_id);
}

Task<bool> peer_may_sync(const SyncProtocol& protocol, const VerifiedCert& peer, std::string team_id) {
  Trust trust = co_await classify_peer(protocol, peer.cert.user_id, peer.signing_key);
  if (!may_hold(trust, team_id)) co_return false;
  const bool holds = co_await db::holds_current_key(*protocol.pool, team_id, peer.cert.user_id);
  if (!holds) co_return false;
  // A device of the same user needs the workspace's current key but no member row matching its
  // certificate; the lookup below is for teammates.
  if (trust == Trust::SameUser) co_return true;
  // Named first: g++ 12 mishandles a co_await inside a larger expression.
  auto role = co_await db::member_role_with_key(*protocol.pool, team_id, peer.cert.user_id, key_blob(peer));
  co_return role.has_value();
}

Task<std::optional<std::int64_t>> readable_through(const SyncProtocol& protocol, const VerifiedCert& peer,
                                                   std::string team_id) {
  const bool may = co_await peer_may_sync(protocol, peer, team_id);
  if (may) co_return kWholeLog;
  // A removed member is a stranger here, and still reads up to its removal with the key its row held.
  Trust trust = co_await classify_peer(protocol, peer.cert.user_id, peer.signing_key);
  if (trust == Trust::SameUser || !oplog::is_shared_team(team_id)) co_return std::nullopt;
  co_return co_await db::removal_position(*protocol.pool, team_id, peer.cert.user_id, key_blob(peer));
}

Task<std::vector<std::string>> shared_workspaces(const SyncProtocol& protocol, Trust trust, const VerifiedCert& peer) {
  std::vector<std::string> shared;
  // A stranger skips this block but still reaches the removal lookup below, since a removal can be
  // what made it a stranger.
  if (trust == Trust::SameUser || trust == Trust::KnownUser) {
    auto holding = co_await db::teams_holding_current_key(*protocol.pool, peer.cert.user_id);
    for (auto& team : holding) {
      if (!may_hold(trust, team)) continue;
      if (trust == Trust::KnownUser) {
        auto role = co_await db::member_role_with_key(*protocol.pool, team, peer.cert.user_id, key_blob(peer));
        if (!role) continue;
      }
      shared.push_back(std::move(team));
    }
  }
  if (trust == Trust::SameUser) co_return shared;
  // Offered so that the removed member's devices pull the removal.
  auto removed = co_await db::teams_removed_from(*protocol.pool, peer.cert.user_id);
  for (auto& team : removed) {
    if (!oplog::is_shared_team(team)) continue;
    auto through = co_await db::removal_position(*protocol.pool, team, peer.cert.user_id, key_blob(peer));
    if (through) shared.push_back(std::move(team));
  }
  // std::unique drops only neighbouring equals, so sorting comes first; a workspace found by both
  // lookups is then offered once.
  std::sort(shared.begin(), shared.end());
  shared.erase(std::unique(shared.begin(), shared.end()), shared.end());
  co_return shared;
}

Task<Response> handle_request(const Request& request, const SyncProtocol& protocol, const VerifiedCert& peer,
                              std::function<void()> invite_shown) {
  // The handlers are awaited inside the try, so an AppError they throw becomes an answer here,
  // while other exceptions go on to the caller.
  try {
    if (auto* log = std::get_if<request::SyncLog>(&request)) co_return co_await serve_log(*log, protocol, peer);
    if (auto* push = std::get_if<request::SyncPush>(&request)) co_return co_await serve_push(*push, protocol, peer);
    if (auto* join = std::get_if<request::JoinTeam>(&request))
      co_return co_await redeem_invite(protocol, peer, *join, std::move(invite_shown));
    co_return error_response(ErrorCode::Internal, "not available yet");
  } catch (const AppError& e) {
    co_return error_response(ErrorCode::Internal, e.display());
  }
}

}  // namespace spindlecrest::net
