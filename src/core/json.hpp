// JSON values of the back end and the strict reader.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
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

// A JSON value that does not have the shape a reader expects (a record, an argument, a setting);
// its text names the key or the variant. Every reader of a parsed value throws this one.
class JsonShapeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace spindlecrest
