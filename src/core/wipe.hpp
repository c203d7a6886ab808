// Overwriting texts that may hold secrets before their memory goes back: a call's arguments, an
// answer's text.
#pragma once

#include <string>

#include "core/json.hpp"

namespace spindlecrest {

// Zeroes the whole buffer of `text` (its capacity), then empties it.
void wipe_text(std::string& text);
// wipe_text on every string value inside `value`, at any depth; keys stay.
void wipe_strings(Json& value);

}  // namespace spindlecrest
