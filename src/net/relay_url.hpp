// Relay server URLs as the network settings, the address book and the dialler read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace spindlecrest::net {

// An absolute http or https URL with a host, normalised (an empty path is written "/"); nothing otherwise.
std::optional<std::string> parse_relay_url(std::string_view text);

}  // namespace spindlecrest::net
