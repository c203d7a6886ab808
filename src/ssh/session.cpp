/*
 * Links callers that know a session only by its id with the coroutine that runs its connection.
 * Input and resizes are queued for that coroutine, events go back over the session's channel, and
 * a question parks the coroutine on a one-shot slot until an answer, a newer question or an abort
 * ends it. Closing removes the registry entry, then an atomic phase picks the way: a connecting
 * session is aborted, a connected one loses its command sender, which ends its queue once the
 * commands in it are taken.
 */
#include "ssh/session.hpp"

#include <limits>
#include <stdexcept>

#include "core/app_error.hpp"
#include "ssh/client.hpp"

namespace spindlecrest {

namespace {

// A terminal dimension: a whole number that fits in 32 bits unsigned.
std::uint32_t dimension(const Json& v, const char* name) {
  // Floats fail here even when whole, so 80.0 is refused like -1; 4294967295 passes and 4294967296
  // fails the limit below.
  bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  if (!whole || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw JsonShapeError(std::string(name) + " must be a whole number from 0 to 4294967295");
  }
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

}  // namespace

// An object may carry extra keys, an array must hold exactly two items. Zero is accepted; the
// session task raises it to 1.
void from_json(const Json& j, TermSize& size) {
  if (j.is_array()) {
    if (j.size() != 2) throw JsonShapeError("expected [cols, rows]");
    size.cols = dimension(j.at(0), "cols");
    size.rows = dimension(j.at(1), "rows");
    return;
  }
  if (!j.is_object() || !j.contains("cols") || !j.contains("rows")) {
    throw JsonShapeError("expected {cols, rows}");
  }
  size.cols = dimension(j.at("cols"), "cols");
  size.rows = dimension(j.at("rows"), "rows");
}

// The receiver check and the append share one lock, so nothing can slip in after close_receiving
// has emptied the queue.
bool CommandQueue::push(SessionCommand command) {
  {
    auto s = state_.lock();
    if (s->receiver_gone) return false;
    s->items.push_back(std::move(command));
  }
  signal_.notify();
  return true;
}

std::optional<SessionCommand> CommandQueue::try_next() {
  auto s = state_.lock();
  if (s->items.empty()) return std::nullopt;
  auto c = std::move(s->items.front());
  s->items.pop_front();
  return c;
}

// Commands outlive their sender: with two still queued after close_sending, this stays false until
// both are taken.
bool CommandQueue::ended() {
  auto s = state_.lock();
  return s->items.empty() && s->sender_gone;
}

Task<std::optional<SessionCommand>> CommandQueue::next() {
  while (true) {
    if (auto c = try_next()) co_return c;
    if (ended()) co_return std::nullopt;
    // A wake is only a hint, as the session task's watchers raise the same signal; the loop checks
    // again.
    co_await signal_.wait();
  }
}

void CommandQueue::close_sending() {
  state_.lock()->sender_gone = true;
  signal_.notify();
}

void CommandQueue::close_receiving() {
  auto s = state_.lock();
  s->receiver_gone = true;
  s->items.clear();
}

void ReplySlot::send(PromptReply reply) {
  {
    std::lock_guard lock(mutex_);
    // The first of send and drop wins; a later call changes nothing.
    if (done_) return;
    done_ = true;
    reply_ = std::move(reply);
  }
  signal_.notify();
}

void ReplySlot::drop() {
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
  }
  signal_.notify();
}

Task<std::optional<PromptReply>> ReplySlot::wait() {
  // The answer can arrive before this wait begins, so it counts on the signal keeping an earlier
  // notify.
  co_await signal_.wait();
  std::lock_guard lock(mutex_);
  co_return std::move(reply_);
}

// Succeeds only from the connecting phase, so at most one of this and mark_aborted returns true,
// and only once.
bool Session::mark_connected() {
  int expected = kConnecting;
  return phase_.compare_exchange_strong(expected, kConnected);
}

bool Session::mark_aborted() {
  int expected = kConnecting;
  return phase_.compare_exchange_strong(expected, kAborted);
}

// Adds the client before reading the phase, while an abort sets the phase before sweeping the
// list: whichever comes first, one of them closes the client.
void Session::track(const std::shared_ptr<ssh::Client>& client) {
  clients_.lock()->push_back(client);
  // An abort that came first has already swept the list.
  if (aborted()) client->close();
}

void Session::abort_connecting() {
  {
    auto slot = pending.lock();
    slot->reset();
  }
  std::vector<std::weak_ptr<ssh::Client>> clients;
  // Takes the whole list out in one step, so close() runs without its lock held.
  clients.swap(*clients_.lock());
  for (auto& weak : clients) {
    if (auto c = weak.lock()) c->close();
  }
}

Json status_event(std::string_view message) {
  Json j;
  j["type"] = "status";
  j["message"] = message;
  return j;
}

Json banner_event(std::string_view message) {
  Json j;
  j["type"] = "banner";
  j["message"] = message;
  return j;
}

Json host_key_event(std::string_view host, std::uint16_t port, std::string_view key_type, std::string_view fingerprint,
                    const std::vector<std::string>& known_fingerprints) {
  Json j;
  j["type"] = "hostKey";
  j["host"] = host;
  j["port"] = port;
  j["keyType"] = key_type;
  j["fingerprint"] = fingerprint;
  j["knownFingerprints"] = known_fingerprints;
  return j;
}

Json prompt_event(std::string_view message, bool echo, const std::optional<std::string>& save_label) {
  Json j;
  j["type"] = "prompt";
  j["message"] = message;
  j["echo"] = echo;
  j["saveLabel"] = save_label ? Json(*save_label) : Json(nullptr);
  return j;
}

Json connected_event() {
  Json j;
  j["type"] = "connected";
  return j;
}

Json closed_event(const std::optional<std::string>& error, std::optional<std::uint32_t> exit_status) {
  Json j;
  j["type"] = "closed";
  j["error"] = error ? Json(*error) : Json(nullptr);
  j["exitStatus"] = exit_status ? Json(*exit_status) : Json(nullptr);
  return j;
}

void send_session_event(Channel& channel, const Json& event) {
  try {
    channel.send(event);
  } catch (...) {
    // The page has gone; nothing to tell.
  }
}

void send_status(Channel& channel, std::string_view text) { send_session_event(channel, status_event(text)); }

void send_output(Channel& channel, std::span<const std::uint8_t> bytes) {
  try {
    channel.send_bytes(bytes);
  } catch (...) {
  }
}

std::shared_ptr<Session> live_session(SessionRegistry& registry, const std::string& id) {
  std::shared_ptr<Session> session;
  {
    auto entries = registry.entries.lock();
    auto it = entries->find(id);
    if (it != entries->end()) session = it->second.session;
  }
  if (!session) throw AppError::not_found("session");
  if (!session->connected()) throw AppError::ssh("The session isn't connected yet");
  return session;
}

// Teardown empties the slot while the phase stays connected, so a session from live_session can
// still fail here.
std::shared_ptr<ssh::Client> session_handle(Session& session) {
  auto handle = *session.target.lock();
  if (!handle) throw AppError::ssh("Not connected");
  return handle;
}

Task<std::optional<PromptReply>> ask_ui(Session& session, Json event) {
  auto slot = std::make_shared<ReplySlot>();
  {
    // Checking the phase and storing the slot under one lock settles the race with an abort: it is
    // either seen here or finds the new slot and drops it.
    auto pending = session.pending.lock();
    // A closed session asks nothing.
    if (session.aborted()) co_return std::nullopt;
    // An older question ends unanswered.
    pending->reset();
    pending->emplace(slot);
  }
  // Sent only after the slot is stored, so that a quick answer finds it, and with the lock
  // released for answer_prompt.
  send_session_event(*session.channel, event);
  co_return co_await slot->wait();
}

namespace {

void send_command(SessionRegistry& registry, const std::string& id, SessionCommand command) {
  bool found = false;
  {
    auto entries = registry.entries.lock();
    auto it = entries->find(id);
    // After the task has ended the input is dropped.
    if (it != entries->end()) found = (it->second.sender->send(std::move(command)), true);
  }
  // Thrown outside the lock: an exception under it would poison it.
  if (!found) throw AppError::not_found("session");
}

}  // namespace

void write_to_session(SessionRegistry& registry, const std::string& id, std::string data) {
  SessionCommand c;
  c.kind = SessionCommand::Data;
  c.data.assign(data.begin(), data.end());
  send_command(registry, id, std::move(c));
}

void resize_session(SessionRegistry& registry, const std::string& id, TermSize size) {
  SessionCommand c;
  c.kind = SessionCommand::Resize;
  c.cols = size.cols;
  c.rows = size.rows;
  send_command(registry, id, std::move(c));
}

void answer_prompt(SessionRegistry& registry, const std::string& id, PromptReply reply) {
  std::optional<ReplySender> sender;
  bool found = false;
  {
    auto entries = registry.entries.lock();
    auto it = entries->find(id);
    if (it != entries->end()) {
      found = true;
      auto pending = it->second.session->pending.lock();
      // Leaves the slot empty, so a second answer to the same question is ignored without an
      // error.
      sender.swap(*pending);
    }
    if (sender) sender->send(std::move(reply));
  }
  if (!found) throw AppError::not_found("session");
}

void close_session(SessionRegistry& registry, const std::string& id) {
  std::optional<SessionEntry> entry;
  {
    auto entries = registry.entries.lock();
    auto it = entries->find(id);
    if (it == entries->end()) return;
    // Moved out so that the entry's pointers are released after the registry lock, not under it.
    entry = std::move(it->second);
    entries->erase(it);
  }
  // The phase must change before abort_connecting runs, or a client or question added meanwhile
  // would escape it.
  if (entry->session->mark_aborted()) {
    // Still connecting: the task stops where it waits, without a teardown or a closed event.
    entry->session->abort_connecting();
    entry->session.reset();
    entry->sender.reset();
    return;
  }
  // Connected: the end of the command stream lets the task finish normally.
  entry->sender.reset();
  entry->session.reset();
}

}  // namespace spindlecrest
