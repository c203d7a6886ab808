/*
 * Keeps weak handles to the judges, so a caller unregisters one just by dropping the handle add()
 * returned.
 */
#include "state/served.hpp"

#include <algorithm>
#include <exception>

#include "core/log.hpp"

namespace spindlecrest {

std::shared_ptr<const ServedConnections::Judge> ServedConnections::add(Judge judge) {
  auto entry = std::make_shared<const Judge>(std::move(judge));
  auto judges = judges_.lock();
  // Sweeping here too keeps dead entries from piling up between runs of judge_all().
  std::erase_if(*judges, [](const auto& j) { return j.expired(); });
  judges->push_back(entry);
  return entry;
}

Task<void> ServedConnections::judge_all() {
  // Strong copies keep each judge alive through its co_await, and the lock is released before the
  // first one runs.
  std::vector<std::shared_ptr<const Judge>> live;
  {
    auto judges = judges_.lock();
    std::erase_if(*judges, [](const auto& j) { return j.expired(); });
    for (const auto& j : *judges)
      if (auto entry = j.lock()) live.push_back(std::move(entry));
  }
  for (const auto& judge : live) {
    try {
      co_await (*judge)();
    } catch (const std::exception& e) {
      log::error(log::kNet, "could not judge a served connection again: {}", log::safe(e.what()));
    }
  }
}

}  // namespace spindlecrest
