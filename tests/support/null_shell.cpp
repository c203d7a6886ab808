/*
 * Refuses a channel argument by throwing JsonShapeError, whatever the JSON holds.
 */
#include "support/null_shell.hpp"

#include "core/json.hpp"

namespace sc_test {

std::shared_ptr<spindlecrest::Channel> NullShell::channel(const spindlecrest::Json&) {
  throw spindlecrest::JsonShapeError("not a channel");
}

}  // namespace sc_test
