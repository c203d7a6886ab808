// A migrated, seeded database on a real file in a folder of its own, opened as a pool; closed and
// the folder removed at the end.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace sc_test {

struct MigratedDb {
  explicit MigratedDb(std::string_view name = "db");
  ~MigratedDb();
  MigratedDb(const MigratedDb&) = delete;
  MigratedDb& operator=(const MigratedDb&) = delete;

  spindlecrest::db::Pool& db() { return *pool; }

  TempDir dir;
  std::filesystem::path file;
  std::shared_ptr<spindlecrest::db::Pool> pool;
};

}  // namespace sc_test
