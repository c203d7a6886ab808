// Live SSH sessions: the registry held by AppState, the Session record, its command queue, the
// events on its channel, the lookups of forwards and SFTP, and the question step `ask_ui`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/locks.hpp"
#include "core/secret.hpp"
#include "ssh/forward/forward_list.hpp"
#include "ssh/sftp/sftp_slot.hpp"
#include "state/shell.hpp"

namespace spindlecrest {

namespace db {
class Pool;
}
class Vault;
namespace ssh {
class Client;
}

// A terminal size in cells: {"cols", "rows"} or [cols, rows].
struct TermSize {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};
void from_json(const Json& j, TermSize& size);

// The answer to a question: no value means the user cancelled.
struct PromptReply {
  std::optional<SecretString> value;
  bool save = false;
};

struct SessionCommand {
  enum Kind { Data, Resize } kind = Data;
  std::vector<std::uint8_t> data;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};

// The session's command queue: unbounded, one receiver; it ends when the sender is dropped.
class CommandQueue {
 public:
  // False when the receiver has gone.
  bool push(SessionCommand command);
  // The next command, or none once the sender has gone and the queue is empty.
  Task<std::optional<SessionCommand>> next();
  std::optional<SessionCommand> try_next();
  bool ended();
  void close_sending();
  void close_receiving();
  AsyncSignal& signal() { return signal_; }

 private:
  struct State {
    std::deque<SessionCommand> items;
    bool sender_gone = false;
    bool receiver_gone = false;
  };
  Guarded<State> state_{"command queue lock"};
  AsyncSignal signal_;
};

// The sending end; dropping it ends the command stream.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
  ~CommandSender() { queue_->close_sending(); }
  CommandSender(const CommandSender&) = delete;
  CommandSender& operator=(const CommandSender&) = delete;
  bool send(SessionCommand command) { return queue_->push(std::move(command)); }

 private:
  std::shared_ptr<CommandQueue> queue_;
};

// The one-shot answer slot of one question.
class ReplySlot {
 public:
  void send(PromptReply reply);
  // Ends the question without an answer.
  void drop();
  Task<std::optional<PromptReply>> wait();

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::optional<PromptReply> reply_;
  AsyncSignal signal_;
};

// Holds a question's slot; dropping it without an answer ends the question unanswered.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&& o) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      if (slot_) slot_->drop();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~ReplySender() {
    if (slot_) slot_->drop();
  }
  void send(PromptReply reply) { std::exchange(slot_, nullptr)->send(std::move(reply)); }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

struct Session {
  Session(std::shared_ptr<Channel> channel, std::shared_ptr<db::Pool> db, std::shared_ptr<Vault> vault)
      : channel(std::move(channel)), db(std::move(db)), vault(std::move(vault)) {}

  std::shared_ptr<Channel> channel;
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<Vault> vault;
  Guarded<std::optional<ReplySender>> pending{"pending lock"};
  Guarded<std::shared_ptr<ssh::Client>> target{"target lock"};
  ForwardList forwards;
  ssh::sftp::SftpSlot sftp;

  bool connected() const { return phase_.load() == kConnected; }
  bool aborted() const { return phase_.load() == kAborted; }
  // The one decision between connected and aborted: false when the other came first.
  bool mark_connected();
  bool mark_aborted();

  // Connections the task opened while connecting: an abort ends them.
  void track(const std::shared_ptr<ssh::Client>& client);
  // Ends the open question and the tracked connections (after mark_aborted).
  void abort_connecting();

 private:
  static constexpr int kConnecting = 0;
  static constexpr int kConnected = 1;
  static constexpr int kAborted = 2;
  std::atomic<int> phase_{kConnecting};
  Guarded<std::vector<std::weak_ptr<ssh::Client>>> clients_{"clients lock"};
};

struct SessionEntry {
  std::shared_ptr<Session> session;
  std::shared_ptr<CommandSender> sender;
};

// Connect deadline and keepalive of every session (tests shorten them).
struct SessionSettings {
  std::chrono::milliseconds connect_deadline{15000};
  std::chrono::milliseconds keepalive_interval{30000};
  int keepalive_max = 3;
  // One deadline over OS detection's command and its output.
  std::chrono::milliseconds detect_deadline{5000};
};

struct SessionRegistry {
  Guarded<std::map<std::string, SessionEntry>> entries{"sessions lock"};
  SessionSettings settings;
};

// Events on the session channel: "type" first, every key of the kind written, absent as null.
Json status_event(std::string_view message);
Json banner_event(std::string_view message);
Json host_key_event(std::string_view host, std::uint16_t port, std::string_view key_type, std::string_view fingerprint,
                    const std::vector<std::string>& known_fingerprints);
Json prompt_event(std::string_view message, bool echo, const std::optional<std::string>& save_label);
Json connected_event();
Json closed_event(const std::optional<std::string>& error, std::optional<std::uint32_t> exit_status);

// Delivery failures are ignored: the page may have dropped the channel.
void send_session_event(Channel& channel, const Json& event);
void send_status(Channel& channel, std::string_view text);
void send_output(Channel& channel, std::span<const std::uint8_t> bytes);

// NotFound "session"; Ssh "The session isn't connected yet".
std::shared_ptr<Session> live_session(SessionRegistry& registry, const std::string& id);
// Ssh "Not connected" when the client handle slot is empty.
std::shared_ptr<ssh::Client> session_handle(Session& session);

// Puts one "prompt" or "hostKey" question and waits, without a time limit; none when it ended
// unanswered (replaced by a newer question, or the session closed).
Task<std::optional<PromptReply>> ask_ui(Session& session, Json event);

// The bodies of ssh_write, ssh_resize, ssh_reply and ssh_close. NotFound "session" for an unknown id
// (ssh_close: nothing).
void write_to_session(SessionRegistry& registry, const std::string& id, std::string data);
void resize_session(SessionRegistry& registry, const std::string& id, TermSize size);
void answer_prompt(SessionRegistry& registry, const std::string& id, PromptReply reply);
void close_session(SessionRegistry& registry, const std::string& id);

}  // namespace spindlecrest
