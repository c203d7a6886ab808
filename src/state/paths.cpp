/*
 * Works out the per-user data and log folders from the environment, afresh on each call; it
 * creates no folder.
 */
#include "state/paths.hpp"

#include <cstdlib>
#include <stdexcept>

namespace spindlecrest {

namespace {
std::filesystem::path xdg(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  // A relative value counts as unset, as the XDG convention asks, so HOME is read only when the
  // variable gives no absolute path.
  if (v != nullptr && *v == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw std::runtime_error("no home folder: HOME is not set");
  return std::filesystem::path(home) / fallback;
}
}  // namespace

std::filesystem::path data_dir() { return xdg("XDG_DATA_HOME", ".local/share") / kIdentifier; }

std::filesystem::path log_dir() { return xdg("XDG_STATE_HOME", ".local/state") / kIdentifier / "logs"; }

}  // namespace spindlecrest
