/*
 * Runs the life of a session's port forwards, from registering through starting and stopping to
 * the final teardown. Slots are changed under the forwards lock, and the page is sent a copy of
 * the entries after unlocking; the lock is not held across an await. start_forward claims a slot
 * by putting a Completion in it, does the network work, then takes the lock again to store the
 * result or else release it. stop_forward and stop_all_forwards wait on that Completion, so that
 * nothing a start made is left listening.
 */
#include "ssh/forward/forward_list.hpp"

#include "core/app_error.hpp"
#include "core/seams.hpp"
#include "core/ulid.hpp"
#include "ssh/client.hpp"
#include "ssh/forward/local.hpp"
#include "ssh/forward/remote.hpp"
#include "ssh/session.hpp"

namespace spindlecrest {

namespace {

std::vector<ForwardEntry> snapshot(const ForwardListState& list) {
  std::vector<ForwardEntry> out;
  out.reserve(list.slots.size());
  for (const auto& slot : list.slots) out.push_back(slot.entry);
  return out;
}

// The pointer goes into the slots vector, so it is good only while the caller holds the lock: a
// push or erase can move the slots.
ForwardSlot* find_slot(ForwardListState& list, const std::string& id) {
  for (auto& slot : list.slots) {
    if (slot.entry.id == id) return &slot;
  }
  return nullptr;
}

void send_list(Session& session, const std::vector<ForwardEntry>& entries) {
  send_session_event(*session.channel, forwards_event(entries));
}

// What a start made, or why it failed.
struct StartOutcome {
  std::shared_ptr<ssh::ForwardListener> listener;
  std::optional<RemoteListen> remote;
  std::optional<std::string> error;
};

// Turns an AppError into out.error instead of throwing, so that start_forward goes on to clear
// slot->start and wake the tasks waiting for it.
Task<StartOutcome> run_kind_start(std::shared_ptr<Session> session, const std::string& id, PortForward forward) {
  StartOutcome out;
  try {
    // Stored forwards may come from another device: checked like new ones.
    forward = validate_forward(forward);
    auto client = session_handle(*session);
    SC_SEAM_AWAIT(forward_start_hold);
    if (forward.kind == ForwardKind::Remote) {
      // In place before the request, because the server may forward a connection as soon as it has
      // accepted the listen.
      ssh::install_forwarded_handler(*client, session);
      out.remote = co_await ssh::request_remote_listen(*client, forward);
    } else {
      out.listener = co_await ssh::listen_forward(session, id, forward, client);
    }
  } catch (const AppError& e) {
    out.error = e.display();
  }
  co_return out;
}

// Ends what an entry held: the listener with its connections, and the remote listen.
Task<void> release(Session& session, std::shared_ptr<ssh::ForwardListener> listener, std::optional<RemoteListen> remote,
                   bool cancel_remote) {
  if (listener) co_await listener->abort_and_wait();
  if (!remote || !cancel_remote) co_return;
  std::shared_ptr<ssh::Client> client;
  // The client is looked up anew, not kept from the start. If the lookup fails the cancel is
  // skipped; the listener has been ended by then.
  try {
    client = session_handle(session);
  } catch (const AppError&) {
    co_return;
  }
  co_await ssh::cancel_remote_listen(*client, *remote);
}

}  // namespace

std::string_view forward_state_text(ForwardState state) {
  switch (state) {
    case ForwardState::Starting: return "starting";
    case ForwardState::Active: return "active";
    case ForwardState::Stopped: return "stopped";
    case ForwardState::Failed: return "failed";
  }
  return "failed";
}

void to_json(Json& j, const ForwardEntry& entry) {
  j = Json::object();
  j["id"] = entry.id;
  j["forward"] = entry.forward;
  j["saved"] = entry.saved;
  j["state"] = forward_state_text(entry.state);
  j["error"] = entry.error ? Json(*entry.error) : Json(nullptr);
}

Json forwards_event(const std::vector<ForwardEntry>& entries) {
  Json j = Json::object();
  j["type"] = "forwards";
  j["forwards"] = entries;
  return j;
}

// Swapping the waiters out under the lock wakes each one once, and a wait that comes later sees
// done_ and returns at once.
void Completion::complete() {
  std::vector<std::shared_ptr<AsyncSignal>> waiters;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->notify();
}

Task<void> Completion::wait() {
  auto signal = std::make_shared<AsyncSignal>();
  {
    std::lock_guard lock(mutex_);
    if (done_) co_return;
    // Queued under the same lock that guards done_, so complete cannot slip in between the check
    // and the push. It can still notify before the wait below begins, so the signal has to
    // remember an early notify.
    waiters_.push_back(signal);
  }
  co_await signal->wait();
}

std::vector<ForwardEntry> forward_entries(Session& session) { return snapshot(*session.forwards.state.lock()); }

std::string register_forward(Session& session, PortForward forward, bool saved) {
  std::string id = new_ulid_string();
  std::vector<ForwardEntry> entries;
  {
    auto list = session.forwards.state.lock();
    ForwardSlot slot;
    slot.entry = {id, std::move(forward), saved, ForwardState::Starting, std::nullopt};
    list->slots.push_back(std::move(slot));
    entries = snapshot(*list);
  }
  send_list(session, entries);
  return id;
}

void mark_forward_starting(Session& session, const std::string& id) {
  std::vector<ForwardEntry> entries;
  {
    auto list = session.forwards.state.lock();
    if (auto* slot = find_slot(*list, id)) {
      slot->entry.state = ForwardState::Starting;
      slot->entry.error.reset();
    }
    entries = snapshot(*list);
  }
  send_list(session, entries);
}

// Leaves the state alone, so an active entry can carry an error while it goes on listening. An
// unknown id changes nothing, but the list is still sent.
void set_forward_error(Session& session, const std::string& id, std::string message) {
  std::vector<ForwardEntry> entries;
  {
    auto list = session.forwards.state.lock();
    if (auto* slot = find_slot(*list, id)) slot->entry.error = std::move(message);
    entries = snapshot(*list);
  }
  send_list(session, entries);
}

Task<void> start_forward(std::shared_ptr<Session> session, std::string id) {
  PortForward forward;
  auto started = std::make_shared<Completion>();
  {
    auto list = session->forwards.state.lock();
    auto* slot = find_slot(*list, id);
    // Running, or another start under way: as for a running entry.
    if (slot == nullptr || slot->running() || slot->start || list->closed) co_return;
    // The claim is made under the same lock as the check above, so of two starts for one id only
    // the first goes on.
    slot->start = started;
    // Copied, since the slot may move or go away while the start is awaited.
    forward = slot->entry.forward;
  }
  mark_forward_starting(*session, id);
  auto outcome = co_await run_kind_start(session, id, forward);

  bool stored = false;
  std::vector<ForwardEntry> entries;
  {
    auto list = session->forwards.state.lock();
    auto* slot = find_slot(*list, id);
    if (slot != nullptr) {
      // Cleared even on failure, or a later start would take this entry for one still starting.
      slot->start.reset();
      if (outcome.error) {
        slot->entry.state = ForwardState::Failed;
        slot->entry.error = outcome.error;
      } else if (!list->closed) {
        slot->entry.state = ForwardState::Active;
        slot->listener = outcome.listener;
        slot->remote = outcome.remote;
        stored = true;
      }
    }
    entries = snapshot(*list);
  }
  // Nothing to hold it any more (removed, or the session torn down): released here.
  if (!stored) co_await release(*session, std::move(outcome.listener), std::move(outcome.remote), true);
  // Sent before a waiting stop goes on, so the page sees the stop last.
  send_list(*session, entries);
  started->complete();
}

Task<void> stop_forward(std::shared_ptr<Session> session, std::string id) {
  std::shared_ptr<Completion> in_flight;
  {
    auto list = session->forwards.state.lock();
    auto* slot = find_slot(*list, id);
    if (slot == nullptr) co_return;
    // Only the pointer is copied out: start_forward needs the lock to store its result, so waiting
    // with the lock held would block it for good.
    in_flight = slot->start;
  }
  // A stop wins over a start under way: wait for it, then release what it made.
  if (in_flight) co_await in_flight->wait();
  std::shared_ptr<ssh::ForwardListener> listener;
  std::optional<RemoteListen> remote;
  {
    auto list = session->forwards.state.lock();
    if (auto* slot = find_slot(*list, id)) {
      listener = std::move(slot->listener);
      slot->listener.reset();
      remote = std::move(slot->remote);
      // A moved-from optional still counts as holding a value; without the reset, running() would
      // stay true and the next start would return at once.
      slot->remote.reset();
    }
  }
  co_await release(*session, std::move(listener), std::move(remote), true);
  std::vector<ForwardEntry> entries;
  {
    auto list = session->forwards.state.lock();
    if (auto* slot = find_slot(*list, id)) slot->entry.state = ForwardState::Stopped;
    entries = snapshot(*list);
  }
  send_list(*session, entries);
}

Task<void> remove_forward(std::shared_ptr<Session> session, std::string id) {
  // Stopping comes first because erasing the slot would lose the remote listen's address and port,
  // which the cancel needs.
  co_await stop_forward(session, id);
  std::vector<ForwardEntry> entries;
  {
    auto list = session->forwards.state.lock();
    std::erase_if(list->slots, [&](const ForwardSlot& s) { return s.entry.id == id; });
    entries = snapshot(*list);
  }
  send_list(*session, entries);
}

Task<void> start_saved_forwards(std::shared_ptr<Session> session, std::vector<PortForward> forwards) {
  for (auto& f : forwards) {
    auto id = register_forward(*session, std::move(f), true);
    // A failed start ends up in its entry, so the next forward still gets its turn.
    co_await start_forward(session, id);
  }
}

Task<void> stop_all_forwards(Session& session) {
  std::vector<std::shared_ptr<ssh::ForwardListener>> listeners;
  std::vector<std::shared_ptr<Completion>> starts;
  {
    auto list = session.forwards.state.lock();
    // Set under the lock that start_forward takes to store its result: either it stored before
    // this and the loop below collects the listener, or it sees closed and releases.
    list->closed = true;
    for (auto& slot : list->slots) {
      if (slot.start) starts.push_back(slot.start);
      if (slot.listener) listeners.push_back(std::move(slot.listener));
      slot.listener.reset();
      // The connection is closing: no cancel is sent.
      slot.remote.reset();
    }
  }
  for (auto& l : listeners) co_await l->abort_and_wait();
  // A start under way finds the list closed and releases what it made: waited for, so nothing
  // listens once the session reports it has closed.
  for (auto& s : starts) co_await s->wait();
}

}  // namespace spindlecrest
