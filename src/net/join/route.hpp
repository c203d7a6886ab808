// Whether this device has a route to any of an invite's addresses, asked of the system's routing
// table without sending anything.
#pragma once

#include <string>
#include <vector>

namespace spindlecrest::net {

// False only when every address is an IP literal ("a.b.c.d:port", "[v6]:port") and the system has
// no route to any of them; a host name or a relay URL could be reachable, and gives true.
bool may_reach_any(const std::vector<std::string>& addresses);

}  // namespace spindlecrest::net
