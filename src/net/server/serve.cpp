#include "net/server/serve.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

#include "app/paths.hpp"
#include "db/teams.hpp"

namespace spindlecrest::net {

namespace {

struct Routed {
  Response response;
  bool close_after = false;
};

Routed refuse(ErrorCode code, std::string message) { return {error_response(code, std::move(message)), true}; }

Task<Routed> introduce(const DeviceCert& cert, const p2p::Connection& conn, const SyncProtocol& protocol,
                       std::optional<VerifiedCert>& introduced) {
  auto checked = verify_device_cert(cert, conn.remote_node_id().hex());
  if (auto* why = std::get_if<std::string>(&checked)) co_return refuse(ErrorCode::Forbidden, *why);
  auto verified = std::get<VerifiedCert>(std::move(checked));
  try {
    Trust trust = co_await classify_peer(protocol, verified.cert.user_id, verified.signing_key);
    if (trust == Trust::KeyMismatch)
      co_return refuse(ErrorCode::Forbidden,
                       "This device's user key doesn't match the one this device knows for that user");
    co_await remember_peer(protocol, verified);
    std::vector<std::string> shared;
    if (trust != Trust::Unknown) shared = co_await db::teams_holding_current_key(*protocol.pool, verified.cert.user_id);
    DeviceCert own = co_await own_device_cert(protocol);
    introduced = std::move(verified);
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

Task<std::optional<Request>> read_request(p2p::RecvStream& recv, Response& failure) {
  try {
    co_return co_await read_message<Request>(recv);
  } catch (const AppError& e) {
    failure = error_response(ErrorCode::BadRequest, e.text());
    co_return std::nullopt;
  }
}

}  // namespace

Task<void> serve_connection(p2p::Connection conn, std::shared_ptr<const SyncProtocol> protocol,
                            std::chrono::milliseconds refusal_delivery) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<VerifiedCert> introduced;
  while (true) {
    p2p::BiStream stream;
    try {
      stream = co_await conn.accept_bi();
    } catch (const AppError&) {
      co_return;
    }
    Response failure;
    auto request = co_await read_request(stream.second, failure);
    Routed routed{failure, false};
    if (request) {
      if (auto* hello = std::get_if<request::Hello>(&*request)) {
        routed = co_await introduce(hello->cert, conn, *protocol, introduced);
      } else if (!introduced) {
        routed = refuse(ErrorCode::HelloFirst, "Introduce this device first");
      } else {
        routed = Routed{error_response(ErrorCode::Internal, "not available yet"), false};
      }
    }
    try {
      co_await write_message(stream.first, routed.response);
    } catch (const AppError&) {
      co_return;
    }
    if (routed.close_after) {
      asio::steady_timer timer(co_await asio::this_coro::executor, refusal_delivery);
      co_await (taken(stream.first) || timer.async_wait(asio::use_awaitable));
      conn.close(1, "refused");
      co_return;
    }
  }
}

}  // namespace spindlecrest::net
