// Calling commands through a real Dispatcher in tests.
#pragma once

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "commands/dispatcher.hpp"
#include "state/shell.hpp"

namespace sc_test {

struct Answer {
  bool ok;
  std::string text;
};

class PromiseResponder : public spindlecrest::Responder {
 public:
  void resolve(std::string json_text) override { promise.set_value({true, std::move(json_text)}); }
  void reject(std::string text) override { promise.set_value({false, std::move(text)}); }
  std::promise<Answer> promise;
};

// A shell with no page: events are dropped, no channel can be passed.
class NullShell : public spindlecrest::Shell {
 public:
  void emit(std::string_view, const spindlecrest::Json&) override {}
  std::shared_ptr<spindlecrest::Channel> channel(const spindlecrest::Json&) override {
    throw spindlecrest::JsonShapeError("not a channel");
  }
  void open_path(const std::filesystem::path&) override {}
  void open_url(std::string_view) override {}
  void post_main(std::function<void()> fn) override { fn(); }
};

// Dispatches one call and returns its answer future.
inline std::future<Answer> dispatch(spindlecrest::Dispatcher& d, std::string name, spindlecrest::Json args) {
  auto r = std::make_shared<PromiseResponder>();
  auto f = r->promise.get_future();
  d.dispatch(spindlecrest::Invocation{std::move(name), std::move(args), r});
  return f;
}

// Dispatches one call and waits for its answer; no answer within `limit` fails the test.
inline Answer call(spindlecrest::Dispatcher& d, std::string name, spindlecrest::Json args,
                   std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto f = dispatch(d, std::move(name), std::move(args));
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within " << limit.count() << " s";
    return {false, "no answer"};
  }
  return f.get();
}

}  // namespace sc_test
