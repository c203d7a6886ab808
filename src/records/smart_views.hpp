// Smart views: named connection queries kept on this device only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"

namespace spindlecrest {

struct SmartView {
  std::string id;
  std::string name;
  std::string query;
  std::int64_t position = 0;
};
// {id, name, query, position}
void to_json(Json& j, const SmartView& view);

struct SmartViewInput {
  std::string name;
  std::string query;
  std::optional<std::int64_t> position;
};
// Throws JsonShapeError for a missing name or query or a mistyped key.
void from_json(const Json& j, SmartViewInput& input);

Task<std::vector<SmartView>> list_smart_views(db::Handle& db);
Task<SmartView> create_smart_view(db::Handle& db, SmartViewInput input);
// NotFound "smart view" when no view has the id.
Task<SmartView> update_smart_view(db::Handle& db, std::string id, SmartViewInput input);
// Succeeds whether or not a view had the id.
Task<void> delete_smart_view(db::Handle& db, std::string id);

}  // namespace spindlecrest
