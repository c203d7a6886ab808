#include "net/server/serve.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <optional>

#include "core/race.hpp"
#include "core/seams.hpp"
#include "net/connect/connect.hpp"
#include "net/pairing/responder.hpp"
#include "net/peers/peers.hpp"
#include "net/server/sync_server.hpp"
#include "state/paths.hpp"

namespace spindlecrest::net {

namespace {

struct Routed {
  Response response;
  bool close_after = false;
};

Routed refuse(ErrorCode code, std::string message) { return {error_response(code, std::move(message)), true}; }

// A known device that proved its node id is dialled back where its connection came from (its
// endpoint sends and receives on one socket). A device met at a new address is no longer held
// back by its failures at the old one.
Task<void> learn_address(const SyncProtocol& protocol, const p2p::Connection& conn) {
  if (!conn.direct()) co_return;
  auto address = dialable_address(conn.remote_address());
  if (!address) co_return;
  const std::string node = conn.remote_node_id().hex();
  const bool changed = co_await peers::record_learned_address(*protocol.pool, node, *address);
  if (changed) protocol.sync->reached.lock()->insert(node);
}

// Trusted connections count against their user: one user's many nodes hold only its share, and
// the user's own devices find room.
void stand(p2p::Connection& conn, Trust trust, const std::string& user_id) {
  if (trust == Trust::SameUser || trust == Trust::KnownUser)
    conn.set_standing(p2p::Standing::Trusted, user_id, trust == Trust::SameUser);
  else
    conn.set_standing(p2p::Standing::Stranger);
}

// An introduced connection's standing, judged by what its peer is now: at the introduction,
// after each request, and whenever membership may have changed (the served connections). Of
// judgements running at once, the one begun last decides.
struct PeerJudge {
  p2p::Connection conn;
  std::shared_ptr<const SyncProtocol> protocol;
  VerifiedCert peer;
  std::atomic<std::uint64_t> begun{0};
  Guarded<std::uint64_t> decided{"standing lock"};

  PeerJudge(p2p::Connection c, std::shared_ptr<const SyncProtocol> p, VerifiedCert v)
      : conn(std::move(c)), protocol(std::move(p)), peer(std::move(v)) {}
  std::uint64_t begin() { return ++begun; }
  void decide(std::uint64_t ticket, Trust trust) {
    auto last = decided.lock();
    if (*last > ticket) return;
    *last = ticket;
    stand(conn, trust, peer.cert.user_id);
  }
};

// The judge, and its place among the served connections while the connection is served.
struct Judged {
  std::shared_ptr<PeerJudge> judge;
  std::shared_ptr<const ServedConnections::Judge> registration;
};

// As the connection stood if the database cannot be read.
Task<void> judge_again(std::shared_ptr<PeerJudge> judge) {
  const auto ticket = judge->begin();
  try {
    Trust trust = co_await classify_peer(*judge->protocol, judge->peer.cert.user_id, judge->peer.signing_key);
    judge->decide(ticket, trust);
  } catch (const AppError&) {
  }
}

Task<Routed> introduce(const DeviceCert& cert, p2p::Connection& conn, const std::shared_ptr<const SyncProtocol>& owner,
                       std::optional<VerifiedCert>& introduced, Judged& judged) {
  const SyncProtocol& protocol = *owner;
  auto checked = verify_device_cert(cert, conn.remote_node_id().hex());
  if (auto* why = std::get_if<std::string>(&checked)) co_return refuse(ErrorCode::Forbidden, *why);
  auto verified = std::get<VerifiedCert>(std::move(checked));
  // Registered before the first judgement: a change of membership from here on judges it again.
  auto judge = std::make_shared<PeerJudge>(conn, owner, verified);
  auto registration = protocol.sync->served.add([judge] { return judge_again(judge); });
  const auto ticket = judge->begin();
  try {
    Trust trust = co_await classify_peer(protocol, verified.cert.user_id, verified.signing_key);
    if (trust == Trust::KeyMismatch)
      co_return refuse(ErrorCode::Forbidden,
                       "This device's user key doesn't match the one this device knows for that user");
    co_await remember_peer(protocol, verified, conn.remote_address());
    if (trust == Trust::SameUser || trust == Trust::KnownUser) co_await learn_address(protocol, conn);
    auto shared = co_await shared_workspaces(protocol, trust, verified);
    DeviceCert own = co_await own_device_cert(protocol);
    introduced = std::move(verified);
    judge->decide(ticket, trust);
    judged = Judged{std::move(judge), std::move(registration)};
    co_return Routed{response::Welcome{std::move(own), std::string(kVersion), std::move(shared)}, false};
  } catch (const AppError& e) {
    co_return refuse(ErrorCode::Internal, e.display());
  }
}

// True once the peer took the whole answer (or stopped it, or the connection ended).
Task<bool> taken(p2p::SendStream& send) {
  try {
    co_await send.delivered();
  } catch (const AppError&) {
  }
  co_return true;
}

// The request, or the badRequest answer for it. Boxed: the awaitable operators would flatten a
// variant result into their own.
struct ReadRequest {
  std::variant<Request, Response> read;
  bool timed_out = false;
};

Task<ReadRequest> read_request(p2p::RecvStream& recv, std::size_t limit) {
  try {
    Request request = co_await read_message<Request>(recv, limit);
    co_return ReadRequest{std::move(request)};
  } catch (const AppError& e) {
    co_return ReadRequest{error_response(ErrorCode::BadRequest, e.text())};
  }
}

using Clock = std::chrono::steady_clock;

Task<ReadRequest> read_request(p2p::RecvStream& recv, std::size_t limit, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto read = co_await first_of(read_request(recv, limit), timer.async_wait(asio::use_awaitable));
  if (read.index() == 0) co_return std::move(std::get<0>(read));
  co_return ReadRequest{error_response(ErrorCode::BadRequest, "read error: timed out"), true};
}

// The next stream the peer opens; nothing once the connection ended.
Task<std::optional<p2p::BiStream>> accept_stream(p2p::Connection& conn) {
  try {
    co_return co_await conn.accept_bi();
  } catch (const AppError&) {
    co_return std::nullopt;
  }
}

// The same, and nothing once `deadline` passed.
Task<std::optional<p2p::BiStream>> next_stream(p2p::Connection& conn, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto next = co_await first_of(accept_stream(conn), timer.async_wait(asio::use_awaitable));
  if (next.index() == 0) co_return std::move(std::get<0>(next));
  co_return std::nullopt;
}

}  // namespace

Task<void> serve_connection(p2p::Connection conn, std::shared_ptr<const SyncProtocol> protocol, ServeTimings timings) {
  std::optional<VerifiedCert> introduced;
  Judged judged;
  std::optional<PairingSession> pairing_session;
  int pair_starts = 0;
  int bad_requests = 0;
  // Until the welcome the whole introduction, reading included, shares one deadline.
  const auto introduce_by = Clock::now() + timings.introduction;
  while (true) {
    const auto wait_until = introduced ? Clock::now() + timings.idle : introduce_by;
    auto next = co_await next_stream(conn, wait_until);
    if (!next) {
      conn.close(introduced ? 0 : 1, introduced ? "idle" : "refused");
      co_return;
    }
    p2p::BiStream stream = std::move(*next);
    const auto read_by = introduced ? Clock::now() + timings.read : std::min(Clock::now() + timings.read, introduce_by);
    auto read = co_await read_request(stream.second, introduced ? kMaxMessage : kMaxFirstRequest, read_by);
    Routed routed;
    if (auto* failure = std::get_if<Response>(&read.read)) {
      // Bad frames before the introduction, a third one, or a stalled request end the connection.
      routed = Routed{std::move(*failure), !introduced || ++bad_requests >= kMaxBadRequests || read.timed_out};
    } else {
      const auto& request = std::get<Request>(read.read);
      if (auto* hello = std::get_if<request::Hello>(&request)) {
        routed = co_await introduce(hello->cert, conn, protocol, introduced, judged);
      } else if (!introduced) {
        routed = refuse(ErrorCode::HelloFirst, "Introduce this device first");
      } else if (std::holds_alternative<request::PairStart>(request) && ++pair_starts > kPairStartsPerConnection) {
        routed = Routed{not_showing_a_code(), true};
      } else if (auto* start = std::get_if<request::PairStart>(&request)) {
        Response answer = co_await pair_start_step(conn, *protocol, *start, pairing_session);
        // A start taken while a code is shown begins an exchange: kept until its finish, for the
        // first few starts of its source.
        if (std::holds_alternative<response::PairChallenge>(answer) && pairing_session->keeps)
          conn.keep_for(timings.start_kept, timings.start_yields_after);
        routed = Routed{std::move(answer), false};
      } else if (auto* finish = std::get_if<request::PairFinish>(&request)) {
        auto taken_session = std::exchange(pairing_session, std::nullopt);
        // The code is spent once the proof is right: from then on the connection no longer gives
        // way, so the grant reaches its device. Anything else ends the exchange.
        Response answer = co_await pair_finish_step(*protocol, *introduced, *finish, std::move(taken_session),
                                                    [&conn, &timings] { conn.hold_keep(timings.exchange_kept); });
        if (!std::holds_alternative<response::PairGrant>(answer)) {
          conn.stop_keeping();
        } else {
          SC_SEAM_AWAIT(pair_granted);
        }
        routed = Routed{std::move(answer), false};
      } else {
        // Named first: g++ 12 mishandles a co_await inside an initializer list. A joiner that
        // showed a valid invite is kept through its redemption and pull.
        Response answer = co_await handle_request(request, *protocol, *introduced,
                                                  [&conn, &timings] { conn.keep_for(timings.exchange_kept); });
        // A joiner is a teammate once its invite is redeemed.
        co_await judge_again(judged.judge);
        routed = Routed{std::move(answer), false};
      }
    }
    try {
      co_await write_message(stream.first, routed.response);
    } catch (const AppError&) {
      co_return;
    }
    if (routed.close_after) {
      asio::steady_timer timer(co_await asio::this_coro::executor, timings.refusal_delivery);
      co_await first_of(taken(stream.first), timer.async_wait(asio::use_awaitable));
      conn.close(1, "refused");
      co_return;
    }
  }
}

}  // namespace spindlecrest::net
