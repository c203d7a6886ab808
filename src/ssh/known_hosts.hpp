// Trusted host keys and host certificate authorities, per workspace (table known_hosts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"

namespace spindlecrest {

struct KnownHost {
  std::string id;
  std::string team_id;
  std::string host;  // a host name, or an authority's comma-joined pattern list
  std::int64_t port = 0;
  std::string key_type;
  std::string fingerprint;
  bool is_cert_authority = false;
  std::int64_t created_at = 0;
};
// {id, teamId, host, port, keyType, fingerprint, isCertAuthority, createdAt}
void to_json(Json& j, const KnownHost& k);

// The workspaces a connection of `team_id` trusts (its own and the personal one) and where a
// newly trusted key goes: its own when the local user may write there, else the personal one.
struct HostKeyWorkspaces {
  std::string workspace;
  std::string personal;
  std::string store_target;
};
// NotFound "personal workspace" when there is none.
Task<HostKeyWorkspaces> host_key_workspaces(db::Handle& db, std::string team_id);

// Fingerprints of the live authorities of the two trusted workspaces whose patterns match.
Task<std::vector<std::string>> authority_fingerprints(db::Handle& db, std::string team_id, std::string host,
                                                      std::uint16_t port);

// Live rows of one workspace or of all: authorities first, then host (NOCASE), then port.
Task<std::vector<KnownHost>> list_known_hosts(db::Handle& db, std::optional<std::string> team_id);
// Soft-deletes one row (again, if already deleted). NotFound "known host"; the writer guard.
Task<void> delete_known_host(db::Handle& db, std::string id);
// Stores an authority key (or a pasted "@cert-authority" line) for a pattern list; the same key
// with the same patterns in the same workspace gives the existing record.
Task<KnownHost> add_cert_authority(db::Handle& db, std::optional<std::string> team_id, std::string public_key,
                                   std::string patterns);

}  // namespace spindlecrest
