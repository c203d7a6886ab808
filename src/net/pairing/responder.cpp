#include "net/pairing/responder.hpp"

#include <algorithm>

#include "core/app_error.hpp"
#include "core/time.hpp"
#include "net/connect/connect.hpp"
#include "net/pairing/code.hpp"
#include "net/pairing/grant.hpp"
#include "net/peers/peers.hpp"

namespace spindlecrest::net {

namespace {

// The device's node id once it adopts this device's identity.
std::string node_id_after_pairing(const Vault& vault, const std::string& device_id) {
  auto own = vault.vault_identity();
  IdentitySecret secret = own->secret();
  auto adopted = identity_from_secret(own->user_id, device_id, secret);
  return derive_node_key(adopted).public_key().hex();
}

Task<void> move_peer(db::Pool& pool, const std::string& old_node, const std::string& new_node) {
  auto row = co_await peers::peer_by_node_id(pool, old_node);
  if (!row) co_return;
  if (row->is_manual) {
    auto addresses = parse_address_list(row->addresses);
    co_await peers::add_manual_peer(pool, new_node, std::move(addresses));
  }
  co_await peers::delete_peer(pool, old_node);
}

// The source's use of the code, made when there is room: direct sources up to theirs, relayed
// ones up to their share, where a new one takes the place of the one that started least recently
// and never guessed. Nothing for a direct source that finds no room.
PairingUse* use_of(PairingOffer& offer, const p2p::Source& source) {
  auto key = source.text();
  if (auto it = offer.by_source.find(key); it != offer.by_source.end()) return &it->second;
  const auto relayed = offer.relayed_sources();
  if (!source.relayed) {
    if (offer.by_source.size() - relayed >= kPairingSources) return nullptr;
  } else if (relayed >= kRelayedPairingSources) {
    // Fewer relayed sources guessed than the share holds, so there is one to drop.
    auto oldest = offer.by_source.end();
    for (auto it = offer.by_source.begin(); it != offer.by_source.end(); ++it) {
      const auto& use = it->second;
      if (use.relayed && !use.guessed &&
          (oldest == offer.by_source.end() || use.last_start < oldest->second.last_start))
        oldest = it;
    }
    offer.by_source.erase(oldest);
  }
  PairingUse fresh;
  fresh.relayed = source.relayed;
  return &offer.by_source.emplace(std::move(key), fresh).first->second;
}

// Whether the code may still be tried from the source: it never guessed, and relayed sources
// have tries of their share left.
bool may_try(const PairingOffer& offer, const PairingUse& use) {
  return !use.guessed && (!use.relayed || offer.relayed_guesses < kRelayedPairingTries);
}

}  // namespace

Response not_showing_a_code() {
  return error_response(ErrorCode::Forbidden,
                        "This device isn't showing a pairing code (or it expired). Show a new one and try again.");
}

Task<Response> pair_start_step(p2p::Connection& conn, const SyncProtocol& protocol, const request::PairStart& start,
                               std::optional<PairingSession>& session) {
  if (protocol.pairing == nullptr) co_return error_response(ErrorCode::Internal, "pairing is not available");
  std::optional<Binding> binding;
  std::optional<AppError> failure;
  try {
    binding = co_await pairing_binding(conn);
  } catch (const AppError& e) {
    failure = e;
  }
  if (!binding) co_return error_response(ErrorCode::Internal, failure ? failure->display() : "");
  co_return pair_start_from(protocol, *binding, conn.source(), start, session);
}

Response pair_start_from(const SyncProtocol& protocol, const Binding& binding, const p2p::Source& source,
                         const request::PairStart& start, std::optional<PairingSession>& session) {
  if (protocol.pairing == nullptr) return error_response(ErrorCode::Internal, "pairing is not available");
  auto slot = protocol.pairing->lock();
  auto initiator = parse_nonce(start.nonce);
  if (!initiator) return error_response(ErrorCode::BadRequest, "malformed nonce");
  if (!current_pairing_code(*slot, protocol.clock->now())) return not_showing_a_code();
  auto& offer = *slot->offer;
  // A source that guessed, started too often, or one too many: for it the code is gone.
  auto* use = use_of(offer, source);
  if (use == nullptr || !may_try(offer, *use) || use->starts >= kPairStartsPerSource) return not_showing_a_code();
  ++use->starts;
  use->last_start = ++offer.starts;
  auto responder = new_nonce();
  PairingSession fresh{pairing_code_key(offer.code.view(), binding, *initiator, responder.bytes), offer.generation,
                       source, use->starts <= kKeptPairStartsPerSource};
  auto proof = pairing_proof(fresh.keys, kResponder);
  session = std::move(fresh);
  return response::PairChallenge{responder.hex, std::move(proof)};
}

Task<Response> pair_finish_step(const SyncProtocol& protocol, const VerifiedCert& peer,
                                const request::PairFinish& finish, std::optional<PairingSession> session,
                                const std::function<void()>& granted) {
  if (!session) co_return error_response(ErrorCode::BadRequest, "Start pairing first");
  if (protocol.pairing == nullptr) co_return error_response(ErrorCode::Internal, "pairing is not available");
  std::optional<Response> refused;
  bool changed = false;
  {
    auto slot = protocol.pairing->lock();
    auto& offer = slot->offer;
    // A source that guessed already, on this connection or another, has no proof checked.
    PairingUse* use = nullptr;
    if (offer && offer->generation == session->generation && protocol.clock->now() < offer->deadline &&
        offer->tries_left != 0)
      use = use_of(*offer, session->source);
    if (use != nullptr && may_try(*offer, *use)) {
      if (verify_pairing_proof(session->keys, kInitiator, finish.proof)) {
        offer.reset();
      } else {
        // A guess: one try of the code's, and the last of its source's.
        --offer->tries_left;
        use->guessed = true;
        if (use->relayed) ++offer->relayed_guesses;
        refused = error_response(ErrorCode::Forbidden, "Wrong pairing code");
      }
      changed = true;
    } else {
      refused = error_response(ErrorCode::Forbidden, "The pairing code expired or was cancelled");
    }
  }
  if (changed) protocol.notify_change(false);
  if (refused) co_return *refused;
  if (granted) granted();
  try {
    auto grant = co_await build_grant(*protocol.pool, *protocol.vault);
    auto sealed = seal_grant(session->keys, std::move(grant));
    auto new_node = node_id_after_pairing(*protocol.vault, peer.cert.device_id);
    // The certificate was checked against the connection's node id, so it parses.
    auto old_node = p2p::NodeId::parse(peer.cert.node_id);
    if (old_node) co_await move_peer(*protocol.pool, old_node->hex(), new_node);
    protocol.pairing->lock()->last_paired = LastPaired{peer.cert.display_name, peer.cert.device_id, now_ms()};
    protocol.notify_change(false);
    co_return response::PairGrant{std::move(sealed)};
  } catch (const AppError& e) {
    co_return error_response(ErrorCode::Internal, e.display());
  }
}

}  // namespace spindlecrest::net
