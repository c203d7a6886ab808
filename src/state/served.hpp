// The connections this device serves, each with a way to judge its standing again: when who is a
// member of a workspace, or with which key, may have changed, every one is judged by what its peer
// is now, at once, rather than at its next request.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/locks.hpp"
#include "core/runtime.hpp"

namespace spindlecrest {

class ServedConnections {
 public:
  // Judges one connection again and hands the endpoint its answer; never fails for a database
  // error (the connection then stands as it stood).
  using Judge = std::function<Task<void>()>;

  // Registered while the returned handle lives.
  [[nodiscard]] std::shared_ptr<const Judge> add(Judge judge);
  // Judges every registered connection, one after another; returns once each answer is on its
  // way to the endpoint. Never fails.
  Task<void> judge_all();

 private:
  Guarded<std::vector<std::weak_ptr<const Judge>>> judges_{"served connections lock"};
};

}  // namespace spindlecrest
