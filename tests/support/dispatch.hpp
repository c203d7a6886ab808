// Calling commands through a real Dispatcher in tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "commands/channel.hpp"
#include "commands/dispatcher.hpp"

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
    throw std::invalid_argument("not a channel");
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

}  // namespace sc_test
