#include "net/join/join.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "core/time.hpp"
#include "membership/invites.hpp"
#include "membership/teams.hpp"
#include "net/address/address.hpp"
#include "net/connect/connect.hpp"
#include "net/join/route.hpp"
#include "net/node/lifecycle.hpp"
#include "net/peers/peers.hpp"
#include "net/sync/sync.hpp"
#include "settings/settings.hpp"
#include "state/after_change.hpp"
#include "state/app_state.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::net {

namespace {

struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe(text.data(), text.size()); }
};

constexpr std::string_view kUnexpected = "The device sent an unexpected answer";
// Addresses of a link tried for the first contact; the rest are never dialled.
constexpr std::size_t kJoinAddresses = 4;

// After the first contact the inviting device's row keeps what it held before, and the address
// the device answered at (none when it did not, or answered over a relay).
Task<void> keep_reached(db::Handle& db, const std::string& node_id, const std::optional<peers::PeerRow>& before,
                        const ConnectedPeer* reached) {
  std::vector<std::string> kept = before ? parse_address_list(before->addresses) : std::vector<std::string>{};
  if (reached && reached->connection.direct()) {
    auto at = dialable_address(reached->connection.remote_address());
    if (at && std::find(kept.begin(), kept.end(), *at) == kept.end()) kept.push_back(*at);
  }
  if (!before && kept.empty() && !reached) {
    co_await peers::delete_peer(db, node_id);
    co_return;
  }
  co_await peers::add_manual_peer(db, node_id, std::move(kept));
}

// Takes the workspace off the list of those removed from this device.
Task<void> unforget(db::Handle& db, const std::string& team_id) {
  auto forgotten = co_await membership::forgotten_teams(db);
  if (forgotten.erase(team_id) == 0) co_return;
  Json list = Json::array();
  for (const auto& id : forgotten) list.push_back(id);
  co_await settings::set_app_setting(db, "teams.forgotten", list.dump());
}

// Everything after the connection is made; the caller closes it.
Task<void> redeem_and_pull(AppState& state, const SyncProtocol& protocol, ConnectedPeer& peer,
                           const membership::InviteLink& link, const std::string& node_id) {
  co_await remember_peer(protocol, peer.cert, peer.connection.remote_address());
  auto trust = co_await classify_peer(protocol, peer.cert.cert.user_id, peer.cert.signing_key);
  if (trust == Trust::SameUser) throw AppError::validation("That invite is from one of your own devices");
  Request join = request::JoinTeam{link.team_id, link.invite_id, link.secret};
  const WipeOnExit wipe_sent{std::get<request::JoinTeam>(join).secret};
  Response answer = co_await send_request(peer.connection, join);
  if (std::holds_alternative<response::Error>(answer)) throw response_error(answer);
  auto* joined = std::get_if<response::Joined>(&answer);
  if (!joined || joined->team_id != link.team_id) throw AppError::net(std::string(kUnexpected));
  co_await unforget(*state.db, link.team_id);
  co_await sync_workspace(protocol, peer.connection, node_id, link.team_id);
  auto identity = state.vault->vault_identity();
  if (!identity) throw vault_locked();
  const bool holds = co_await db::holds_current_key(*state.db, link.team_id, identity->user_id);
  if (!holds) {
    throw AppError::net("You were added, but the team's records didn't arrive. Try Sync now in Network & peers.");
  }
}

}  // namespace

Task<db::Team> join_team(AppState& state, std::string token) {
  co_await sign_pending_changes(state);
  auto link = membership::parse_invite_link(token);
  // The secret leaves this device only in the request; the copies here are wiped on return.
  const WipeOnExit wipe_secret{link.secret};
  const WipeOnExit wipe_token{token};
  if (link.expires_at && *link.expires_at <= now_ms())
    throw AppError::validation("This invite expired. Ask for a new one.");
  NodeHandles node;
  {
    auto guard = co_await state.net.running_lock.lock();
    try {
      node = running_node(state.net);
    } catch (const AppError&) {
      throw AppError::validation("Turn on peer networking first, so you can reach the team");
    }
  }
  auto address = parse_peer_address(link.peer);
  const std::string node_id = address.node_id.hex();
  if (node_id == node.handler->node_id) throw AppError::validation("That invite was made on this device");
  if (!may_reach_any(address.addresses)) {
    throw AppError::net(
        "This device isn't connected to a network that leads to the inviting device. Check its network connection, "
        "then try again.");
  }
  // The link's addresses serve the first contact only: a link cannot name what this device dials
  // from then on.
  auto before = co_await peers::peer_by_node_id(*state.db, node_id);
  std::vector<std::string> first(address.addresses.begin(),
                                 address.addresses.begin() + std::min(address.addresses.size(), kJoinAddresses));
  co_await peers::add_manual_peer(*state.db, node_id, std::move(first));
  // The row is settled by the first connection that reaches the device (one refused on the way
  // is dialled again at what the row then holds), or once none did.
  bool settled = false;
  const std::function<Task<void>(ConnectedPeer&)> exchange = [&](ConnectedPeer& peer) -> Task<void> {
    if (!std::exchange(settled, true)) co_await keep_reached(*state.db, node_id, before, &peer);
    co_await redeem_and_pull(state, *node.handler, peer, link, node_id);
  };
  std::optional<AppError> failure;
  try {
    co_await exchange_with(*node.endpoint, *node.handler, node_id, exchange);
  } catch (const AppError& e) {
    failure = e;
  }
  if (!settled) {
    co_await keep_reached(*state.db, node_id, before, nullptr);
    node = {};
    throw *failure;
  }
  node = {};
  if (failure) {
    log::warn(log::kNet, "joining team {} through {} failed: {}", log::safe(link.team_id), log::safe(node_id),
              log::safe(failure->display()));
  } else {
    log::info(log::kNet, "joined team {} through {}", log::safe(link.team_id), log::safe(node_id));
  }
  state.net.notify_change(true);
  wake_sync(state.net);
  if (failure) throw *failure;
  co_return co_await db::find_team(*state.db, link.team_id);
}

}  // namespace spindlecrest::net
