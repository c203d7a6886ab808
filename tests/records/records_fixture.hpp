// A migrated file behind the real dispatcher with the library's commands registered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "db/db_fixture.hpp"

namespace sc_test {

struct Answer {
  bool ok = false;
  spindlecrest::Json value;  // the result, or the rejection text as a string
};

class PromiseResponder : public spindlecrest::Responder {
 public:
  void resolve(std::string json_text) override { promise.set_value({true, spindlecrest::Json::parse(json_text)}); }
  void reject(std::string text) override { promise.set_value({false, text}); }
  std::promise<Answer> promise;
};

class NullShell : public spindlecrest::Shell {
 public:
  void emit(std::string_view, const spindlecrest::Json&) override {}
  std::shared_ptr<spindlecrest::Channel> channel(const spindlecrest::Json&) override { return nullptr; }
  void open_path(const std::filesystem::path&) override {}
  void open_url(std::string_view) override {}
  void post_main(std::function<void()> fn) override { fn(); }
};

struct RecordsFixture : ::testing::Test {
  MigratedDb file{"records"};
  spindlecrest::AppState state;
  NullShell shell;
  spindlecrest::Dispatcher dispatcher{state, shell};

  RecordsFixture() {
    state.db = file.pool;
    state.data_dir = file.dir;
    spindlecrest::register_commands(dispatcher);
  }
  ~RecordsFixture() override { state.db.reset(); }

  Answer call(std::string name, spindlecrest::Json args = spindlecrest::Json::object()) {
    auto r = std::make_shared<PromiseResponder>();
    auto f = r->promise.get_future();
    dispatcher.dispatch(spindlecrest::Invocation{std::move(name), std::move(args), r});
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return f.get();
  }
  // The result of a call that must succeed.
  spindlecrest::Json ok(std::string name, spindlecrest::Json args = spindlecrest::Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  // The rejection text of a call that must fail.
  std::string refused(std::string name, spindlecrest::Json args = spindlecrest::Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }

  template <class T = std::int64_t, class... A>
  T scalar(std::string_view sql, A&&... args) {
    auto v = spindlecrest::block_on(state.db->scalar<T>(sql, std::forward<A>(args)...));
    return v.value_or(T{});
  }
  std::int64_t outbox_rows() { return scalar("SELECT COUNT(*) FROM oplog_outbox"); }
};

}  // namespace sc_test
