// get_eula_acceptance and accept_eula: which version of the licence agreement this device accepted.
#pragma once

#include <string>
#include <string_view>

namespace spindlecrest {

// The version as stored: trimmed of Unicode white space, 1 to 32 bytes; otherwise a Validation
// error "Unknown license agreement version".
std::string eula_version(std::string_view version);

}  // namespace spindlecrest
