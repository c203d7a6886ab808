// The networking part of the application state: what the rest of the program reaches of it.
#pragma once

#include <functional>
#include <memory>

#include "core/locks.hpp"

namespace spindlecrest {

struct SyncState {
  // The sync loop's wake-up: one stored notification, several count as one.
  AsyncSignal wake;
};

struct NetState {
  // Emits "data-changed" (true) or "network-changed" (false) to every page; never fails.
  std::function<void(bool data)> notify_change = [](bool) {};
  std::shared_ptr<SyncState> sync = std::make_shared<SyncState>();
};

}  // namespace spindlecrest
