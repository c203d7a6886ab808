// A shell with no page: events are dropped, no channel can be passed, the main thread is the
// caller's.
#pragma once

#include "state/shell.hpp"

namespace sc_test {

class NullShell : public spindlecrest::Shell {
 public:
  void emit(std::string_view, const spindlecrest::Json&) override {}
  std::shared_ptr<spindlecrest::Channel> channel(const spindlecrest::Json&) override;
  void open_path(const std::filesystem::path&) override {}
  void open_url(std::string_view) override {}
  void post_main(std::function<void()> fn) override { fn(); }
};

}  // namespace sc_test
