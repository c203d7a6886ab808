// JSON values of the back end and the strict reader.
#pragma once

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace spindlecrest {

// Key order is part of every record the front-end and peers receive: results keep insertion order.
using Json = nlohmann::ordered_json;

// Objects and arrays nested deeper than this are refused by both readers.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Every reader takes time linear in the text's length, whatever its shape (a repeated key is found
// through a keyed hash, never by scanning the keys before it).

// Parses `text`; a syntax error, nesting deeper than kMaxJsonDepth or a repeated key in any object fails with Json "...".
Json parse_json_strict(std::string_view text);

// Parses `text`; a syntax error or nesting deeper than kMaxJsonDepth fails with AppError Json.
// Repeated keys keep the last value.
Json parse_json(std::string_view text);

// Tighter bounds for the text of one kind of message, beside the depth limit.
struct JsonLimits {
  std::size_t max_depth = kMaxJsonDepth;
  std::size_t max_members = std::numeric_limits<std::size_t>::max();   // in any one object
  std::size_t max_elements = std::numeric_limits<std::size_t>::max();  // in any one array
};

// The strict reader within `limits`: an object, an array or nesting beyond them fails with Json
// "..." as soon as the reader meets it.
Json parse_json_within(std::string_view text, const JsonLimits& limits);

// The bytes `text` takes written as a JSON string by dump(): its quotes and escapes included.
std::size_t json_string_size(std::string_view text);

// A JSON value that does not have the shape a reader expects (a record, an argument, a setting);
// its text names the key or the variant. Every reader of a parsed value throws this one.
class JsonShapeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace spindlecrest
