// Calling commands through a real Dispatcher: the answer, a responder that keeps it, and calls
// that wait for it.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "state/shell.hpp"

namespace sc_test {

struct Answer {
  bool ok = false;
  std::string text;  // the result's JSON text, or the rejection text

  spindlecrest::Json json() const { return spindlecrest::Json::parse(text); }
};

class PromiseResponder : public spindlecrest::Responder {
 public:
  void resolve(std::string json_text) override { promise.set_value({true, std::move(json_text)}); }
  void reject(std::string text) override { promise.set_value({false, std::move(text)}); }
  std::promise<Answer> promise;
};

// Dispatches one call and returns its answer future.
std::future<Answer> dispatch(spindlecrest::Dispatcher& d, std::string name, spindlecrest::Json args);

// Dispatches one call and waits for its answer. Past `limit` it says so on standard error and
// waits on: the call's body uses the caller's state, so the kit never gives it back while the body
// runs. A call still unanswered ten minutes later ends the process with its name.
Answer call(spindlecrest::Dispatcher& d, std::string name, spindlecrest::Json args,
            std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace sc_test
