// JSON values of the back end and the strict reader.
#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <string_view>

namespace spindlecrest {

// Key order is part of every record the front-end and peers receive: results keep insertion order.
using Json = nlohmann::ordered_json;

// Objects and arrays nested deeper than this are refused by both readers.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses `text`; a syntax error, nesting deeper than kMaxJsonDepth or a repeated key in any object fails with Json "...".
Json parse_json_strict(std::string_view text);

// Parses `text`; a syntax error or nesting deeper than kMaxJsonDepth fails with AppError Json.
// Repeated keys keep the last value.
Json parse_json(std::string_view text);

}  // namespace spindlecrest
