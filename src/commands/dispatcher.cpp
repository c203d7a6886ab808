#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/wipe.hpp"
#include "state/after_change.hpp"

namespace spindlecrest {

CommandArgs::CommandArgs(std::string command, Json args, Shell* shell)
    : command_(std::move(command)), args_(args.is_object() ? std::move(args) : Json::object()), shell_(shell) {}

const Json* CommandArgs::find(std::string_view key) const {
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

ArgError CommandArgs::missing(std::string_view key) const {
  return ArgError(fmt::format("command {} missing required key {}", command_, key));
}

ArgError CommandArgs::invalid(std::string_view key, std::string_view why) const {
  return ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why));
}

std::shared_ptr<Channel> CommandArgs::channel(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) throw missing(key);
  if (shell_ == nullptr) throw invalid(key, "no channel transport");
  try {
    return shell_->channel(*v);
  } catch (const std::exception& e) {
    throw invalid(key, e.what());
  }
}

void Dispatcher::add_main(std::string name, MainBody body) { commands_[std::move(name)] = Entry{std::move(body), {}}; }

void Dispatcher::add_task(std::string name, TaskBody body) {
  add_task_text(std::move(name), [body = std::move(body)](CommandContext& ctx) -> Task<JsonText> {
    Json value = co_await body(ctx);
    JsonText text{result_text(value)};
    // A revealed secret or a key file's text is overwritten once it is written out.
    wipe_strings(value);
    co_return text;
  });
}

void Dispatcher::add_task_text(std::string name, TextBody body) {
  commands_[std::move(name)] = Entry{{}, std::move(body)};
}

void Dispatcher::add_write(std::string name, TaskBody body) {
  add_task(std::move(name), [body = std::move(body)](CommandContext& c) -> Task<Json> {
    // Named, not a temporary inside co_await (the g++ 12 trap in db/pool.hpp).
    auto work = [&body, &c] { return body(c); };
    co_return co_await then_sign_changes(c.state, work);
  });
}

bool Dispatcher::has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

bool Dispatcher::runs_on_main(std::string_view name) const {
  auto it = commands_.find(name);
  return it != commands_.end() && static_cast<bool>(it->second.main);
}

std::string Dispatcher::not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// Counts the bytes a dump writes.
class CountedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++size; }
  void write_characters(const char*, std::size_t length) override { size += length; }
  std::size_t size = 0;
};

void dump_into(const Json& value, nlohmann::detail::output_adapter_t<char> out) {
  nlohmann::detail::serializer<Json>(std::move(out), ' ', Json::error_handler_t::replace).dump(value, false, false, 0);
}

}  // namespace

// Display texts that are not UTF-8 carry U+FFFD; a path that must name its file is checked before
// it becomes a value (require_utf8_file_name). The text is written into a buffer of its final
// size: a growing one would free partial copies (of a revealed secret, say) without wiping them.
std::string result_text(const Json& value) {
  auto counted = std::make_shared<CountedOutput>();
  dump_into(value, counted);
  std::string out;
  out.reserve(counted->size);
  dump_into(value, nlohmann::detail::output_adapter<char>(out));
  return out;
}

namespace {

// The call's argument texts (passwords, key texts among them) overwritten once its body is done.
// The arguments are the context's own, only read through CommandArgs.
void wipe_arguments(CommandContext& ctx) { wipe_strings(const_cast<Json&>(ctx.args.raw())); }

// Turns what a body threw into the call's rejection text; anything but an AppError or an
// argument error is a panic, logged, and the call is still answered.
std::string rejection_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    return e.display();
  } catch (const ArgError& e) {
    return e.what();
  } catch (const std::exception& e) {
    log::panic(e.what());
    return e.what();
  } catch (...) {
    log::panic("unknown exception");
    return "unknown exception";
  }
}

}  // namespace

bool Dispatcher::invoke(Invocation invocation) {
  auto it = commands_.find(invocation.command);
  if (it == commands_.end()) return false;
  auto responder = std::move(invocation.responder);
  if (it->second.main) {
    CommandContext ctx{state_, shell_, CommandArgs(std::move(invocation.command), std::move(invocation.args), &shell_)};
    std::string answer;
    try {
      Json value = it->second.main(ctx);
      answer = result_text(value);
      wipe_strings(value);
    } catch (...) {
      wipe_arguments(ctx);
      responder->reject(rejection_text(std::current_exception()));
      return true;
    }
    wipe_arguments(ctx);
    responder->resolve(std::move(answer));
    return true;
  }
  TextBody body = it->second.task;
  auto task = [](AppState& state, Shell& shell, TextBody body, Invocation inv,
                 std::shared_ptr<Responder> responder) -> Task<void> {
    CommandContext ctx{state, shell, CommandArgs(std::move(inv.command), std::move(inv.args), &shell)};
    std::string answer;
    std::exception_ptr failure;
    try {
      JsonText result = co_await body(ctx);
      answer = std::move(result.text);
    } catch (...) {
      failure = std::current_exception();
    }
    wipe_arguments(ctx);
    if (failure) {
      responder->reject(rejection_text(failure));
    } else {
      responder->resolve(std::move(answer));
    }
  };
  std::string name = "command " + invocation.command;
  spawn_task(std::move(name), task(state_, shell_, std::move(body), std::move(invocation), std::move(responder)));
  return true;
}

void Dispatcher::dispatch(Invocation invocation) {
  auto responder = invocation.responder;
  std::string name = invocation.command;
  if (!invoke(std::move(invocation))) responder->reject(not_found_text(name));
}

}  // namespace spindlecrest
