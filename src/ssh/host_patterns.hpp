// Wildcard patterns and OpenSSH-style host pattern lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace spindlecrest {

// `*` matches any run of characters, `?` exactly one; both sides are lower-cased with the full
// Unicode mapping first and compared by code point. No escapes, no character classes.
bool wildcard_match(std::string_view pattern, std::string_view text);
// The same over texts already lowered with unicode_lower_code_points (core/text.hpp), for callers
// that match one pattern against many texts.
bool wildcard_match_folded(std::u32string_view pattern, std::u32string_view text);

// A comma-separated list with "!" negation and "[host]:port" items: true when some plain item
// matches `host` (and `port`, for bracketed items) and no negated item does.
bool host_patterns_match(std::string_view patterns, std::string_view host, std::uint16_t port);

}  // namespace spindlecrest
