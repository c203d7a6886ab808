// Address records on a relay: publish this node's, fetch another node's (verified here too).
#pragma once

#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "p2p/relay/wire.hpp"
#include "p2p/types.hpp"

namespace spindlecrest::p2p::relay {

struct RecordTimings {
  Ms request{10'000};
  Ms ttl{30 * 60'000};
  Ms skew{10 * 60'000};
};

// Stores `record` at the relay; AppError Net with the relay's reason when refused.
Task<void> publish_record(const RelayUrl& url, const std::string& trust_file, const AddrRecord& record,
                          RecordTimings timings = {});
// The node's record at the relay, nothing when it has none; AppError Net when the answer is not
// a valid, current record of that node.
Task<std::optional<AddrRecord>> fetch_record(const RelayUrl& url, const std::string& trust_file, const NodeId& node,
                                             RecordTimings timings = {});

// "ip:port" and "[ip6]:port" texts of socket addresses, and back (what does not read is skipped).
std::string socket_text(const UdpAddr& address);
std::vector<UdpAddr> socket_addresses(const std::vector<std::string>& texts);

}  // namespace spindlecrest::p2p::relay
