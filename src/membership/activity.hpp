// The activity feed: the signed operations of the log, newest first, labelled, with secret
// fields masked and each signature checked against its author's key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"

namespace spindlecrest {
struct AppState;
namespace db {
class Connection;
}
}  // namespace spindlecrest

namespace spindlecrest::membership {

inline constexpr std::int64_t kActivityDefaultLimit = 200;
inline constexpr std::int64_t kActivityMaxLimit = 1000;

struct ActivityEntry {
  std::string op_id;
  std::string team_id;
  std::string target_table;
  std::string record_id;
  std::string action;
  std::string label;
  Json changes = Json::object();
  std::int64_t time = 0;
  std::optional<std::string> author_name;
  std::string author_user_id;
  std::string author_device_id;
  bool verified = false;
  // Why the operation does not count: "removed", "reader", "pending" or "role"; none when it counts.
  std::optional<std::string> not_kept;
};

// {opId, teamId, targetTable, recordId, action, label, changes, time, authorName, authorUserId,
// authorDeviceId, verified, notKept}
void to_json(Json& j, const ActivityEntry& e);

// The payload's fields by name (byte order), the secret-bearing ones replaced; not an object: {}.
Json masked_changes(const std::string& payload_json);

// Absent: 200; else raised to 1 and lowered to 1000.
std::int64_t activity_limit(std::optional<std::int64_t> limit);

// Nothing given: the operations of every workspace. A record: its operations (for a connection,
// also those of its tag links). A workspace in not_kept_in: this device's operations there that
// do not count.
struct ActivityFilter {
  std::optional<std::string> record_id;
  std::optional<std::string> not_kept_in;
};

std::vector<ActivityEntry> read_activity(db::Connection& c, const ActivityFilter& filter, std::int64_t limit);

// Signs pending changes first, so the latest ones are listed.
Task<std::vector<ActivityEntry>> list_activity(AppState& state, ActivityFilter filter,
                                               std::optional<std::int64_t> limit);

}  // namespace spindlecrest::membership
