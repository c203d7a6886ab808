/*
 * Makes one contact with a peer device and turns an AppError from any of its steps into a log
 * line, an error stored for the peer and a false result. The inner coroutine only throws; the
 * outer one does the recording.
 */
#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "net/cert/cert.hpp"
#include "net/discovery/discovery.hpp"
#include "net/peers/peers.hpp"

namespace spindlecrest::net {

namespace {

Task<void> contact(p2p::Endpoint& endpoint, const SyncProtocol& handler, std::string node_id, NetTimings timings) {
  auto peer = co_await connect_peer(endpoint, handler, node_id, timings);
  peer.connection.close(0, "done");
  co_await remember_peer(handler, peer.cert, peer.connection.remote_address());
  auto trust = co_await classify_peer(handler, peer.cert.cert.user_id, peer.cert.signing_key);
  // Any other trust result leaves the certificate remembered but does not wake sync.
  if (trust == Trust::SameUser || trust == Trust::KnownUser) handler.sync->wake.notify();
}

}  // namespace

Task<bool> reach_peer(p2p::Endpoint& endpoint, const SyncProtocol& handler, std::string node_id, NetTimings timings) {
  // Carried out of the try block because a coroutine may not co_await inside a catch handler, and
  // recording the error needs one.
  std::optional<AppError> failure;
  try {
    co_await contact(endpoint, handler, node_id, timings);
  } catch (const AppError& e) {
    failure = e;
  }
  if (!failure) co_return true;
  log::target(log::kNet).info("could not contact {}: {}", log::safe(node_id), log::safe(failure->display()));
  co_await peers::record_contact_error(*handler.pool, node_id, failure->display());
  handler.notify_change(false);
  co_return false;
}

}  // namespace spindlecrest::net
