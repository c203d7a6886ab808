#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <deque>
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

// Contacts in flight, at most `limit` at once; the rest wait in arrival order.
class Contacts : public std::enable_shared_from_this<Contacts> {
 public:
  Contacts(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<SyncProtocol> handler, DiscoveryOptions options)
      : endpoint_(std::move(endpoint)), handler_(std::move(handler)), options_(options) {}

  void add(std::string node_id) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      if (running_ >= options_.max_contacts) {
        if (waiting_.size() < kMaxWaitingContacts &&
            std::find(waiting_.begin(), waiting_.end(), node_id) == waiting_.end())
          waiting_.push_back(std::move(node_id));
        return;
      }
      ++running_;
    }
    start(std::move(node_id));
  }

  // Abandons every contact still running and those waiting.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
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
  // Counted in `running_` already; never under the lock, as the task may begin at once.
  void start(std::string node_id) {
    asio::co_spawn(Runtime::get().executor(), run(shared_from_this(), std::move(node_id)), asio::detached);
  }

  static Task<void> contact(std::shared_ptr<Contacts> self, std::string node_id) {
    try {
      co_await reach_peer(*self->endpoint_, *self->handler_, std::move(node_id), self->options_.timings);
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

  static Task<void> run(std::shared_ptr<Contacts> self, std::string node_id) {
    try {
      co_await first_of(contact(self, std::move(node_id)), until_stopped(self));
    } catch (...) {
      // Abandoned mid-way; nothing is left to record.
    }
    std::optional<std::string> next;
    {
      std::lock_guard lock(self->mutex_);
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

  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::shared_ptr<SyncProtocol> handler_;
  DiscoveryOptions options_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::size_t running_ = 0;
  std::deque<std::string> waiting_;
  AsyncSignal stop_;
  AsyncSignal idle_;
};

Task<bool> contact_due(db::Handle& db, const std::string& node_id) {
  std::optional<peers::PeerRow> row;
  try {
    row = co_await peers::peer_by_node_id(db, node_id);
  } catch (const AppError&) {
    co_return true;
  }
  co_return !row || !row->last_seen || now_ms() - *row->last_seen > kContactAgainAfterMs;
}

}  // namespace

Task<void> run_lan_discovery(std::shared_ptr<p2p::mdns::DiscoveryEvents> events,
                             std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<SyncProtocol> handler,
                             Guarded<std::set<std::string>>& nearby, DiscoveryOptions options) {
  auto contacts = std::make_shared<Contacts>(endpoint, handler, options);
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
    std::string node_id = std::get<p2p::mdns::Discovered>(*event).id.hex();
    if (node_id == handler->node_id) continue;
    bool is_new = nearby.lock()->insert(node_id).second;
    // Bookkeeping: a failure is dropped, and the prune runs only after the stamp.
    try {
      co_await peers::record_discovered(*handler->pool, node_id);
      co_await peers::prune_nearby_peers(*handler->pool);
    } catch (const AppError&) {
    }
    handler->notify_change(false);
    bool due = co_await contact_due(*handler->pool, node_id);
    if (due && is_new) contacts->add(node_id);
  }
  // Contacts live no longer than this task: abandoned, then waited for.
  contacts->stop();
  co_await contacts->drained();
}

}  // namespace spindlecrest::net
