// One device's part of a sync pass: pull each shared workspace's new operations from the
// device, then push this device's, page by page, recording after every page how far it got.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/connect/connect.hpp"
#include "net/server/sync_server.hpp"

namespace spindlecrest::net {

inline constexpr std::uint32_t kSyncPage = 500;
// Pages pulled per workspace in one exchange: what this device's own log of it fills, and this
// many more; the rest comes in the next pass.
inline constexpr std::int64_t kExtraPages = 256;

struct PeerSyncOutcome {
  std::vector<std::string> workspaces;  // in the order they were synced
  std::uint64_t pulled = 0;             // newly applied here
  std::uint64_t pushed = 0;             // newly applied there
};

// Connects, checks the device still belongs to this user or a known teammate, and syncs the
// workspaces both may hold, within `timings.exchange`; the connection is closed with 0 "done"
// whatever happens.
Task<PeerSyncOutcome> sync_peer(p2p::Endpoint& endpoint, const SyncProtocol& protocol, std::string node_id,
                                NetTimings timings = {});

// Pulls the workspace's new operations from the connected device; the number newly applied.
Task<std::uint64_t> sync_workspace(const SyncProtocol& protocol, p2p::Connection& conn, std::string node_id,
                                   std::string team_id, std::chrono::milliseconds deadline = kRequestDeadline);

// Pushes this device's operations the device has not had, up to log position `through`; the
// number it newly applied.
Task<std::uint64_t> push_workspace(const SyncProtocol& protocol, p2p::Connection& conn, std::string node_id,
                                   std::string team_id, std::chrono::milliseconds deadline = kRequestDeadline,
                                   std::int64_t through = kWholeLog);

// Live workspaces where the user holds the current key or is a live member, by id.
Task<std::vector<std::string>> member_team_ids(db::Handle& db, std::string user_id);

// The workspaces the user removed from this device (setting "teams.forgotten").
Task<std::vector<std::string>> forgotten_teams(db::Handle& db);

}  // namespace spindlecrest::net
