// Copying connections into another workspace with their jump hosts, credentials and tags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"

namespace spindlecrest {

class Vault;

struct CopyCounts {
  std::int64_t connections = 0;
  std::int64_t credentials = 0;
  std::int64_t tags = 0;  // source tags without a live namesake in the target
};
// {connections, credentials, tags}
void to_json(Json& j, const CopyCounts& counts);

// The copy's work without the after-change step. Credentials are opened with their own
// workspace's key and sealed anew for the target under their new ids.
Task<CopyCounts> copy_connections(db::Pool& pool, const Vault& vault, std::vector<std::string> ids,
                                  std::string team_id);

}  // namespace spindlecrest
