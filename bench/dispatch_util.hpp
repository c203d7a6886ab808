// Calling commands through a real dispatcher from a benchmark: a shell with no page and a
// blocking call.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "commands/channel.hpp"
#include "commands/dispatcher.hpp"

namespace bench {

class NullShell : public spindlecrest::Shell {
 public:
  void emit(std::string_view, const spindlecrest::Json&) override {}
  std::shared_ptr<spindlecrest::Channel> channel(const spindlecrest::Json&) override { return nullptr; }
  void open_path(const std::filesystem::path&) override {}
  void open_url(std::string_view) override {}
  void post_main(std::function<void()> fn) override { fn(); }
};

class Waiter : public spindlecrest::Responder {
 public:
  void resolve(std::string text) override { done.set_value({true, std::move(text)}); }
  void reject(std::string text) override { done.set_value({false, std::move(text)}); }
  std::promise<std::pair<bool, std::string>> done;
};

// {ok, the result or rejection text}
inline std::pair<bool, std::string> call(spindlecrest::Dispatcher& d, const std::string& name,
                                         spindlecrest::Json args) {
  auto w = std::make_shared<Waiter>();
  auto f = w->done.get_future();
  d.dispatch(spindlecrest::Invocation{name, std::move(args), w});
  return f.get();
}

}  // namespace bench
