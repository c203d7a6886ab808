// A device with the team commands behind a dispatcher, on a real file and an unlocked vault.
#pragma once

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "state/app_state.hpp"
#include "support/devices.hpp"
#include "support/dispatch.hpp"
#include "support/null_shell.hpp"

namespace sc_test {

// Points the application state and its network part at the device's own pool and vault, then
// builds a dispatcher over them with the team commands registered. ok() and refused() both go
// through call() and record a test failure when the outcome is the opposite one; create() builds
// on ok() and returns the new team's id.
struct Host : Device {
  NullShell shell;
  AppState state;
  // Declared after state and shell, from which it is built, so it is destroyed before them.
  std::unique_ptr<Dispatcher> dispatcher;

  explicit Host(const std::string& name) : Device(name) {
    state.db = db.pool;
    state.vault = vault;
    state.net.pool = db.pool;
    state.net.vault = vault;
    dispatcher = std::make_unique<Dispatcher>(state, shell);
    register_team_commands(*dispatcher);
  }
  Answer call(const std::string& cmd, Json args) { return sc_test::call(*dispatcher, cmd, std::move(args)); }
  Json ok(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.text;
    return a.ok ? Json::parse(a.text) : Json();
  }
  std::string refused(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd << " succeeded";
    return a.text;
  }
  std::string create(const std::string& name = "Ops") {
    return ok("create_team", {{"name", name}, {"description", ""}}).at("teamId").get<std::string>();
  }
};

}  // namespace sc_test
