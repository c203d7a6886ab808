// The managed application state every command body takes.
#pragma once

#include <filesystem>
#include <memory>

#include "db/pool.hpp"
#include "net/net_state.hpp"

namespace spindlecrest {

class Shell;

struct AppState {
  std::shared_ptr<db::Pool> db;
  std::filesystem::path data_dir;
  NetState net;
};

}  // namespace spindlecrest
