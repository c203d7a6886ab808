// Runs a write command's work, then the after-change step whatever the outcome, then answers.
#pragma once

#include <exception>

#include "app/app_state.hpp"
#include "app/sign_pending.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace spindlecrest {

// `work` is a callable returning Task<Json>; its error is rethrown after the step.
template <class F>
Task<Json> then_sign_changes(AppState& state, F work) {
  std::exception_ptr error;
  Json result;
  try {
    result = co_await work();
  } catch (...) {
    error = std::current_exception();
  }
  co_await sign_pending_changes(*state.db, *state.vault, *state.net.sync);
  if (error) std::rethrow_exception(error);
  co_return result;
}

}  // namespace spindlecrest
