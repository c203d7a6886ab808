// The IPC command dispatcher: exact name matching, argument reading, main-thread and task commands.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "state/shell.hpp"

namespace spindlecrest {

struct AppState;

// A call as the shell delivers it.
struct Invocation {
  std::string command;
  Json args;  // an object; anything else reads as an empty object
  std::shared_ptr<Responder> responder;
};

// An argument that is missing or of the wrong form; its text is the call's rejection.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a command's arguments by camelCase key. Command bodies read every argument before they act.
class CommandArgs {
 public:
  CommandArgs(std::string command, Json args, Shell* shell);

  // Missing or null: "command {} missing required key {}"; wrong form: "invalid args `{}` for command `{}`: {}".
  template <class T>
  T required(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) throw missing(key);
    return convert<T>(key, *v);
  }
  // Missing and null both mean not given.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return convert<T>(key, *v);
  }
  // A per-call channel passed under `key`.
  std::shared_ptr<Channel> channel(std::string_view key) const;

  const std::string& command() const { return command_; }
  const Json& raw() const { return args_; }

 private:
  const Json* find(std::string_view key) const;
  ArgError missing(std::string_view key) const;
  ArgError invalid(std::string_view key, std::string_view why) const;

  template <class T>
  T convert(std::string_view key, const Json& v) const {
    try {
      return v.get<T>();
    } catch (const std::exception& e) {
      throw invalid(key, e.what());
    }
  }

  std::string command_;
  Json args_;
  Shell* shell_;
};

struct CommandContext {
  AppState& state;
  Shell& shell;
  CommandArgs args;
};

using MainBody = std::function<Json(CommandContext&)>;
using TaskBody = std::function<Task<Json>(CommandContext&)>;
// An answer already written as JSON text, for results too large to build as values first.
struct JsonText {
  std::string text;
};
using TextBody = std::function<Task<JsonText>(CommandContext&)>;

class Dispatcher {
 public:
  Dispatcher(AppState& state, Shell& shell) : state_(state), shell_(shell) {}

  void add_main(std::string name, MainBody body);
  void add_task(std::string name, TaskBody body);
  void add_task_text(std::string name, TextBody body);
  // A task command that changes records: the after-change step (then_sign_changes) runs after
  // its body whatever the outcome, before the call is answered.
  void add_write(std::string name, TaskBody body);
  bool has(std::string_view name) const;
  bool runs_on_main(std::string_view name) const;

  // Called on the main thread for every call. False when the name is not a command; the shell
  // then rejects the call with not_found_text(name).
  bool invoke(Invocation invocation);
  // invoke, rejecting an unknown name itself.
  void dispatch(Invocation invocation);

  static std::string not_found_text(std::string_view name);

 private:
  struct Entry {
    MainBody main;
    TextBody task;
  };
  AppState& state_;
  Shell& shell_;
  std::map<std::string, Entry, std::less<>> commands_;
};

// The command body's answer: the value as JSON text, null for nothing.
std::string result_text(const Json& value);

}  // namespace spindlecrest
