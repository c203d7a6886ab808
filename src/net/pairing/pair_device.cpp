#include "net/pairing/pair_device.hpp"

#include <fmt/format.h>

#include <functional>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "net/connect/connect.hpp"
#include "net/node/lifecycle.hpp"
#include "net/pairing/code.hpp"
#include "net/pairing/grant.hpp"
#include "net/pairing/keys.hpp"
#include "state/app_state.hpp"

namespace spindlecrest::net {

namespace {

// "Ada's device"; a user still under the default name "Me" is not named.
std::string device_of(const std::string& display_name) {
  return display_name == "Me" ? std::string("The other device") : display_name + "'s device";
}

// The answer of the kind the step expects; an error answer's text, or "The device sent an
// unexpected answer" for any other kind.
template <class Answer>
Answer expect_answer(Response answer) {
  if (auto* expected = std::get_if<Answer>(&answer)) return std::move(*expected);
  throw response_error(answer);
}

// The handshake over an introduced connection; the grant it brings, checked against the peer.
Task<Grant> receive_grant(ConnectedPeer& peer, const SyncProtocol& protocol, const std::string& typed) {
  co_await remember_peer(protocol, peer.cert, peer.connection.remote_address());
  auto trust = co_await classify_peer(protocol, peer.cert.cert.user_id, peer.cert.signing_key);
  if (trust == Trust::SameUser) throw AppError::validation("That device is already one of yours");
  auto code = normalize_pairing_code(typed);
  if (!code) throw AppError::validation("A pairing code has 12 letters and digits, like 7K4M-Q2XD-9WPA");
  auto binding = co_await pairing_binding(peer.connection);
  auto nonce = new_nonce();
  // Named first: g++ 12 destroys a brace-initialised temporary inside a co_await expression twice.
  const Request start_request = request::PairStart{nonce.hex};
  Response start = co_await send_request(peer.connection, start_request);
  // Refused: its code is gone (expired, cancelled or used up by wrong tries); named as the other device.
  if (auto* refused = std::get_if<response::Error>(&start); refused && refused->code == ErrorCode::Forbidden)
    throw AppError::validation(fmt::format("{} is no longer showing a code. Show a new one there and try again.",
                                           device_of(peer.cert.cert.display_name)));
  auto challenge = expect_answer<response::PairChallenge>(std::move(start));
  auto responder = parse_nonce(challenge.nonce);
  if (!responder) throw AppError::net("malformed nonce");
  auto keys = pairing_code_key(code->view(), binding, nonce.bytes, *responder);
  code.reset();
  if (!verify_pairing_proof(keys, kResponder, challenge.proof)) {
    throw AppError::validation(
        fmt::format("That code doesn't match the one on {}. Check the code, and that you picked the device showing it.",
                    peer.cert.cert.display_name));
  }
  const Request finish_request = request::PairFinish{pairing_proof(keys, kInitiator)};
  Response finish = co_await send_request(peer.connection, finish_request);
  auto sealed = expect_answer<response::PairGrant>(std::move(finish));
  Grant grant = open_grant(keys, sealed.sealed);
  const auto& cert = peer.cert.cert;
  if (grant.user_id != cert.user_id || grant.signing_key != cert.signing_key ||
      grant.encryption_key != cert.encryption_key) {
    throw AppError::crypto("The other device sent an identity that isn't its own");
  }
  co_return grant;
}

}  // namespace

Task<PairResult> pair_device(AppState& state, std::string node_id, std::string code, bool keep_data,
                             std::optional<SecretString> password) {
  SecretString typed(std::move(code));
  // Before the other device is contacted: a refused pairing uses up none of its code's tries.
  co_await require_pairable(*state.db);
  NodeHandles node;
  {
    auto guard = co_await state.net.running_lock.lock();
    node = running_node(state.net);
  }
  std::optional<Grant> grant;
  std::optional<AppError> failure;
  // Named first: g++ 12 destroys a capturing lambda temporary twice inside a co_await expression.
  const std::function<Task<void>(ConnectedPeer&)> exchange = [&](ConnectedPeer& peer) -> Task<void> {
    grant = co_await receive_grant(peer, *node.handler, typed.str());
  };
  try {
    co_await exchange_with(*node.endpoint, *node.handler, node_id, exchange);
  } catch (const AppError& e) {
    failure = e;
  }
  node = {};
  if (failure) {
    log::warn(log::kNet, "pairing with {} failed: {}", log::safe(node_id), log::safe(failure->display()));
    throw *failure;
  }
  log::info(log::kNet, "pairing with {}: identity received", log::safe(node_id));

  co_await stop_networking(state.net);
  std::optional<PairResult> result;
  try {
    result = co_await apply_grant(state, *grant, node_id, keep_data, std::move(password));
  } catch (const AppError& e) {
    failure = e;
  }
  grant.reset();
  co_await start_networking(state.net);
  if (failure) throw *failure;
  state.net.notify_change(true);
  wake_sync(state.net);
  co_return *result;
}

}  // namespace spindlecrest::net
