// The port forwards of one live session: the entries the page sees, their runtime parts, and
// the operations that start, stop and report on them. Every change sends the whole list as the
// session's "forwards" event, from a copy taken under the "forwards lock".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/locks.hpp"
#include "forwards/forwards.hpp"

namespace spindlecrest {

struct Session;

enum class ForwardState : std::uint8_t { Starting = 0, Active = 1, Stopped = 2, Failed = 3 };
std::string_view forward_state_text(ForwardState state);

struct ForwardEntry {
  std::string id;
  PortForward forward;
  bool saved = false;
  ForwardState state = ForwardState::Starting;
  std::optional<std::string> error;
};
void to_json(Json& j, const ForwardEntry& entry);
Json forwards_event(const std::vector<ForwardEntry>& entries);

namespace ssh {
class ForwardListener;
}

// The listen the server accepted for a remote forward.
struct RemoteListen {
  std::string address;
  std::uint32_t port = 0;
};

// A one-shot event any number of tasks may wait for.
class Completion {
 public:
  void complete();
  Task<void> wait();

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::vector<std::shared_ptr<AsyncSignal>> waiters_;
};

struct ForwardSlot {
  ForwardEntry entry;
  std::shared_ptr<ssh::ForwardListener> listener;
  std::optional<RemoteListen> remote;
  // Set while a start is under way; completed when it has stored or released what it made.
  std::shared_ptr<Completion> start;
  bool running() const { return listener != nullptr || remote.has_value(); }
};

struct ForwardListState {
  std::vector<ForwardSlot> slots;
  // After teardown nothing more is stored.
  bool closed = false;
};

struct ForwardList {
  Guarded<ForwardListState> state{"forwards lock"};
};

std::string register_forward(Session& session, PortForward forward, bool saved);
void mark_forward_starting(Session& session, const std::string& id);
void set_forward_error(Session& session, const std::string& id, std::string message);
// Every outcome ends in the entry; a start already under way makes this one return at once.
Task<void> start_forward(std::shared_ptr<Session> session, std::string id);
// Waits for a start under way, then releases what the entry holds; never fails.
Task<void> stop_forward(std::shared_ptr<Session> session, std::string id);
// Stops, then removes every entry with the id.
Task<void> remove_forward(std::shared_ptr<Session> session, std::string id);
// Registers and starts the connection's stored forwards, one after another.
Task<void> start_saved_forwards(std::shared_ptr<Session> session, std::vector<PortForward> forwards);
// Teardown: closes the list, ends every listener and waits for the starts under way; remote listens
// are dropped without a cancel.
Task<void> stop_all_forwards(Session& session);

std::vector<ForwardEntry> forward_entries(Session& session);

}  // namespace spindlecrest
