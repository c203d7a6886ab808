// The inviting device's side of joining a team: checks a presented invite, adds the user as a
// member with copies of every key version, and marks the invite used, all at most once.
#pragma once

#include <functional>

#include "net/cert/cert.hpp"

namespace spindlecrest::net {

// "joined", or "forbidden" with the refusal; errors other than Validation are thrown. `shown` is
// called once the request showed a valid invite (open, or already this live member's).
Task<Response> redeem_invite(const SyncProtocol& protocol, const VerifiedCert& peer, const request::JoinTeam& request,
                             std::function<void()> shown = {});

}  // namespace spindlecrest::net
