#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "core/app_error.hpp"
#include "core/race.hpp"
#include "core/time.hpp"
#include "net/discovery/discovery.hpp"
#include "net/peers/peers.hpp"

namespace spindlecrest::net {

namespace {

constexpr std::int64_t kContactAgainAfterMs = 600'000;
constexpr std::size_t kMaxWaitingContacts = 512;
// Contacts running or waiting for the announcements of one sender.
constexpr std::size_t kMaxContactsPerSource = 4;

using Source = std::optional<boost::asio::ip::address>;

struct Contact {
  p2p::NodeId id;
  Source from;
};

// Contacts in flight, at most `limit` at once; the rest wait in arrival order.
class Contacts : public std::enable_shared_from_this<Contacts> {
 public:
  Contacts(std::shared_ptr<p2p::mdns::DiscoveryEvents> events, std::shared_ptr<p2p::Endpoint> endpoint,
           std::shared_ptr<SyncProtocol> handler, DiscoveryOptions options)
      : events_(std::move(events)), endpoint_(std::move(endpoint)), handler_(std::move(handler)), options_(options) {}

  // False when the contact was not taken: its sender has its share running or waiting already.
  bool add(Contact c) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return true;
      if (std::find_if(waiting_.begin(), waiting_.end(), [&](const Contact& w) { return w.id == c.id; }) !=
          waiting_.end())
        return true;
      if (c.from && per_source_[*c.from] >= kMaxContactsPerSource) return false;
      if (running_ >= options_.max_contacts) {
        if (waiting_.size() >= kMaxWaitingContacts) return false;
        hold(c.from);
        waiting_.push_back(std::move(c));
        return true;
      }
      hold(c.from);
      ++running_;
    }
    start(std::move(c));
    return true;
  }

  // Abandons every contact still running and those waiting.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      for (const auto& w : waiting_) release(w.from);
      waiting_.clear();
    }
    stop_.notify();
  }

  // Returns once no contact runs any more (after stop(), soon); gives up after a minute.
  Task<void> drained() {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (running_ == 0) co_return;
      }
      co_await idle_.wait_for(std::chrono::milliseconds(100));
    }
  }

 private:
  // Under the lock.
  void hold(const Source& from) {
    if (from) ++per_source_[*from];
  }
  void release(const Source& from) {
    if (!from) return;
    auto it = per_source_.find(*from);
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
  }

  // Counted in `running_` already; never under the lock, as the task may begin at once.
  void start(Contact c) {
    asio::co_spawn(Runtime::get().executor(), run(shared_from_this(), std::move(c)), asio::detached);
  }

  static Task<void> contact(std::shared_ptr<Contacts> self, p2p::NodeId id) {
    try {
      if (co_await reach_peer(*self->endpoint_, *self->handler_, id.hex(), self->options_.timings)) {
        self->events_->reached(id);
        co_await peers::record_discovered(*self->handler_->pool, id.hex());
      }
    } catch (const AppError&) {
      // The failure could not be recorded either; the next sighting tries again.
    }
  }

  static Task<void> until_stopped(std::shared_ptr<Contacts> self) {
    {
      std::lock_guard lock(self->mutex_);
      if (self->stopped_) co_return;
    }
    co_await self->stop_.wait();
    self->stop_.notify();  // passed on to the next contact
  }

  static Task<void> run(std::shared_ptr<Contacts> self, Contact c) {
    try {
      co_await first_of(contact(self, c.id), until_stopped(self));
    } catch (...) {
      // Abandoned mid-way; nothing is left to record.
    }
    std::optional<Contact> next;
    {
      std::lock_guard lock(self->mutex_);
      self->release(c.from);
      if (!self->stopped_ && !self->waiting_.empty()) {
        next = std::move(self->waiting_.front());
        self->waiting_.pop_front();
      } else {
        --self->running_;
      }
    }
    if (next)
      self->start(std::move(*next));
    else
      self->idle_.notify();
  }

  std::shared_ptr<p2p::mdns::DiscoveryEvents> events_;
  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::shared_ptr<SyncProtocol> handler_;
  DiscoveryOptions options_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::size_t running_ = 0;
  std::deque<Contact> waiting_;
  std::map<boost::asio::ip::address, std::size_t> per_source_;
  AsyncSignal stop_;
  AsyncSignal idle_;
};

// The device's row; nothing when it has none or it could not be read.
Task<std::optional<peers::PeerRow>> row_of(db::Handle& db, const std::string& node_id) {
  try {
    co_return co_await peers::peer_by_node_id(db, node_id);
  } catch (const AppError&) {
    co_return std::nullopt;
  }
}

}  // namespace

Task<void> run_lan_discovery(std::shared_ptr<p2p::mdns::DiscoveryEvents> events,
                             std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<SyncProtocol> handler,
                             Guarded<std::set<std::string>>& nearby, DiscoveryOptions options) {
  auto contacts = std::make_shared<Contacts>(events, endpoint, handler, options);
  struct StopOnExit {
    std::shared_ptr<Contacts> contacts;
    ~StopOnExit() { contacts->stop(); }
  } stop_on_exit{contacts};

  while (true) {
    auto event = co_await events->next_event();
    if (!event) break;
    if (auto* gone = std::get_if<p2p::mdns::Expired>(&*event)) {
      nearby.lock()->erase(gone->id.hex());
      handler->notify_change(false);
      continue;
    }
    const auto& seen = std::get<p2p::mdns::Discovered>(*event);
    std::string node_id = seen.id.hex();
    if (node_id == handler->node_id) continue;
    bool is_new = nearby.lock()->insert(node_id).second;
    // Only a device that proved its id gets a row: a sighting stamps a row already there.
    auto row = co_await row_of(*handler->pool, node_id);
    try {
      if (row) co_await peers::record_discovered(*handler->pool, node_id);
    } catch (const AppError&) {
    }
    handler->notify_change(false);
    if (!is_new) continue;
    if (row && row->last_seen && now_ms() - *row->last_seen <= kContactAgainAfterMs) {
      events->reached(seen.id);
    } else if (!contacts->add(Contact{seen.id, seen.from})) {
      // Its sender's share is taken: a later announcement tries again.
      nearby.lock()->erase(node_id);
    }
  }
  // Contacts live no longer than this task: abandoned, then waited for.
  contacts->stop();
  co_await contacts->drained();
}

}  // namespace spindlecrest::net
