// The managed application state every command body takes.
#pragma once

#include <filesystem>
#include <memory>

namespace spindlecrest {

class Shell;

struct AppState {
  std::filesystem::path data_dir;
};

}  // namespace spindlecrest
