// Serving an introduced device: pages of a workspace's log, pushed operations, and who may
// read and write which workspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/cert/cert.hpp"
#include "net/protocol/protocol.hpp"
#include "oplog/apply.hpp"
#include "oplog/op.hpp"

namespace spindlecrest::net {

inline constexpr auto kMaxPageOps = static_cast<std::uint32_t>(kMaxMessageOps);
inline constexpr std::size_t kMaxPushOps = kMaxMessageOps;
// A page stops before an operation that would take its wire form past this.
inline constexpr std::size_t kPageBytes = 8 * 1024 * 1024;
// An operation whose wire form alone is larger can never travel; pages skip it.
inline constexpr std::size_t kMaxOpBytes = 15 * 1024 * 1024;

struct LogPage {
  std::vector<oplog::Op> ops;  // by log position
  std::int64_t next = 0;       // where the reader continues
  bool more = false;
};

inline constexpr std::int64_t kWholeLog = std::numeric_limits<std::int64_t>::max();

// The workspace's operations after `after` and up to `through`, without those received from
// `exclude_node`: 1..1000 of them, at most kPageBytes of wire form (at least one operation).
Task<LogPage> log_page(db::Pool& pool, std::string team_id, std::int64_t after, std::optional<std::string> exclude_node,
                       std::uint32_t limit, std::int64_t through = kWholeLog);

// Whether a device of this standing may ever read or write the workspace: a Personal workspace
// only a device of this user's own identity, never a teammate's or a stranger's.
bool may_hold(Trust trust, std::string_view team_id);

// Known users only, holding the workspace's current key; teammates must also be live members
// whose row in that workspace carries the certificate's key (and may_hold).
Task<bool> peer_may_sync(const SyncProtocol& protocol, const VerifiedCert& peer, std::string team_id);

// How far the device may read the workspace's log: all of it where peer_may_sync allows, up to
// and including the removal for a teammate removed from it (which is how its devices learn of
// it), else not at all.
Task<std::optional<std::int64_t>> readable_through(const SyncProtocol& protocol, const VerifiedCert& peer,
                                                   std::string team_id);

// The workspaces offered in a welcome: the same rule as peer_may_sync, and to a teammate the
// workspaces it was removed from.
Task<std::vector<std::string>> shared_workspaces(const SyncProtocol& protocol, Trust trust, const VerifiedCert& peer);

// Applies operations a device pushed or this device pulled. When they changed who is a member of
// a workspace, or with which key, every served connection is judged again before this returns.
Task<oplog::ApplyOutcome> take_remote_ops(const SyncProtocol& protocol, std::vector<oplog::Op> ops,
                                          std::string source_node);

// syncLog, syncPush and joinTeam for an introduced device; an AppError becomes "internal".
// `invite_shown` is called once a joinTeam showed a valid invite, before the redemption writes.
Task<Response> handle_request(const Request& request, const SyncProtocol& protocol, const VerifiedCert& peer,
                              std::function<void()> invite_shown = {});

}  // namespace spindlecrest::net
