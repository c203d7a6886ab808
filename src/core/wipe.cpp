#include "core/wipe.hpp"

#include <vector>

#include "core/secret.hpp"

namespace spindlecrest {

void wipe_text(std::string& text) {
  // The bytes past the size may hold an earlier, longer content.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

void wipe_strings(Json& value) {
  // An explicit stack: the depth of a value is bounded by its reader, not here.
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      wipe_text(v->get_ref<std::string&>());
    } else if (v->is_array() || v->is_object()) {
      for (auto& item : *v) pending.push_back(&item);
    }
  }
}

}  // namespace spindlecrest
