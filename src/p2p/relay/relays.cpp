/*
 * Keeps one link per distinct configured relay URL, reports which relay is home and, in Public
 * mode, publishes this node's signed record and looks up other nodes. start() installs the link
 * handlers before it asks for the first link; in Public mode later state changes pass through
 * on_link_state() and update_home(), which marks the record due and wakes publish_loop(). The
 * fields home_, publish_due_ and cache_ are shared between threads under mutex_, while
 * publish_timer_ is cancelled and waited on through strand_. The client must be owned by a
 * shared_ptr, since its callbacks take shared_from_this().
 */
#include "p2p/relay/relays.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "p2p/relay/records.hpp"

namespace spindlecrest::p2p::relay {

namespace {

// Errors come back as values, so a cancelled timer wait is an ordinary wake-up in publish_loop()
// and not an exception.
const auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr Ms kPublishRetry{5'000};
constexpr std::size_t kMaxCached = 1024;

// Holds the client weakly, so a lookup handed out earlier does not keep it alive; once the client
// is gone, a node resolves to its bare id with no addresses.
class RecordLookup : public AddressLookup {
 public:
  explicit RecordLookup(std::weak_ptr<RelayClient> client) : client_(std::move(client)) {}
  Task<NodeAddr> resolve(NodeId id) override {
    auto client = client_.lock();
    if (!client) co_return NodeAddr{id, {}, {}};
    co_return co_await client->resolve(id);
  }

 private:
  std::weak_ptr<RelayClient> client_;
};

}  // namespace

RelayClient::RelayClient(asio::any_io_executor executor, const EndpointConfig& config, RelayHooks hooks)
    : mode_(config.relay_mode),
      key_(config.secret_key),
      trust_file_(config.relay_trust_file),
      timings_(config.timings),
      hooks_(std::move(hooks)),
      strand_(asio::make_strand(executor)),
      publish_timer_(strand_) {
  std::vector<std::string> seen;
  for (const auto& text : config.relays) {
    auto url = parse_url(text);
    if (!url || std::find(seen.begin(), seen.end(), url->text) != seen.end()) continue;
    seen.push_back(url->text);
    // The last argument numbers links from 1 in the order they are kept; a skipped entry uses up
    // no number.
    LinkSettings s{*url, key_, trust_file_, static_cast<std::uint16_t>(links_.size() + 1)};
    s.reconnect_min = timings_.relay_reconnect_min;
    s.reconnect_max = timings_.relay_reconnect_max;
    s.connect_timeout = timings_.handshake;
    s.idle = timings_.idle;
    links_.push_back(std::make_shared<RelayLink>(executor, std::move(s), nullptr));
  }
}

void RelayClient::start() {
  if (links_.empty()) return;
  // The client owns the links and the links hold these handlers, so a strong pointer here would
  // form a cycle that is never freed.
  std::weak_ptr<RelayClient> weak = shared_from_this();
  for (std::size_t i = 0; i < links_.size(); ++i) {
    links_[i]->set_state_handler([weak, i](bool connected) {
      if (auto self = weak.lock()) self->on_link_state(i, connected);
    });
    hooks_.add_path(links_[i]);
  }
  update_home();
  links_[0]->want();
  if (mode_ == RelayMode::Public)
    asio::co_spawn(strand_, publish_loop(), [self = shared_from_this()](std::exception_ptr) {});
}

void RelayClient::stop() {
  // Set before the timer is cancelled, so that a loop woken by the cancel sees it and ends.
  stopped_ = true;
  for (auto& link : links_) link->stop();
  asio::post(strand_, [self = shared_from_this()] { self->publish_timer_.cancel(); });
}

void RelayClient::on_link_state(std::size_t index, bool connected) {
  if (stopped_) return;
  // With three links and none connected, a failure of link 0 asks for link 1, and a failure of
  // link 1 then asks for link 2. A link already wanted is not asked again.
  if (!connected && mode_ == RelayMode::Public && index + 1 < links_.size() && !links_[index + 1]->wanted()) {
    bool any = std::any_of(links_.begin(), links_.end(), [](const auto& l) { return l->connected(); });
    // The next listed relay is tried while none serves as home.
    if (!any) links_[index + 1]->want();
  }
  update_home();
}

void RelayClient::update_home() {
  if (mode_ == RelayMode::Custom) {
    hooks_.set_state(links_[0]->connected(), links_[0]->url());
    return;
  }
  std::optional<std::size_t> home;
  // The lowest connected index wins, so home moves back from link 1 to link 0 when link 0
  // reconnects.
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (links_[i]->connected()) {
      home = i;
      break;
    }
  }
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (home_ != home) {
      home_ = home;
      publish_due_ = true;
      changed = true;
    }
  }
  // Called after mutex_ is released, because the mutex is not recursive and a hook that calls back
  // into the client would deadlock.
  hooks_.set_state(home.has_value(), home ? std::optional(links_[*home]->url()) : std::nullopt);
  if (changed) asio::post(strand_, [self = shared_from_this()] { self->publish_timer_.cancel(); });
}

void RelayClient::addresses_changed() {
  if (mode_ != RelayMode::Public || stopped_) return;
  {
    std::lock_guard lock(mutex_);
    publish_due_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] { self->publish_timer_.cancel(); });
}

Task<void> RelayClient::publish_loop() {
  while (!stopped_) {
    std::optional<std::size_t> home;
    bool due = false;
    {
      std::lock_guard lock(mutex_);
      home = home_;
      due = publish_due_;
      // Cleared before the record is sent, so a change that comes in meanwhile sets it again and
      // stays noted for the next pass.
      publish_due_ = false;
    }
    Ms wait = timings_.relay_republish;
    if (home && due) {
      std::vector<std::string> addrs;
      for (const auto& a : hooks_.direct_addresses()) {
        if (addrs.size() >= kMaxRecordAddrs) break;
        addrs.push_back(socket_text(a));
      }
      auto record = sign_record(key_, links_[*home]->url(), std::move(addrs), now_ms());
      try {
        co_await publish_record(links_[*home]->relay_url(), trust_file_, record);
      } catch (const AppError& e) {
        log::debug(log::kLibP2p, "{}", log::safe(e.text()));
        // A failed publish puts the flag back and shortens the wait: a republish period of 60000
        // becomes 5000, while one of 2000 stays 2000.
        std::lock_guard lock(mutex_);
        publish_due_ = true;
        wait = std::min(wait, kPublishRetry);
      }
    }
    // Without a home relay it waits for a wake-up (Ms::max in nanoseconds would overflow).
    if (home) {
      publish_timer_.expires_after(wait);
    } else {
      publish_timer_.expires_at(asio::steady_timer::time_point::max());
    }
    auto [ec] = co_await publish_timer_.async_wait(kTuple);
    // No error means the full wait ran out, so the record is due again even though nothing
    // changed. After a cancel the flag is left as the waker set it.
    if (!ec) {
      std::lock_guard lock(mutex_);
      publish_due_ = true;
    }
  }
}

std::vector<UdpAddr> RelayClient::candidates(const NodeId& node, const std::vector<std::string>& relay_urls) {
  std::vector<UdpAddr> out;
  if (stopped_ || links_.empty()) return out;
  // Asks for the link as well as collecting its address, so listing candidates also starts the
  // relays a dial may need.
  auto add = [&](RelayLink& link) {
    link.want();
    auto a = link.address_for(node);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& text : relay_urls) {
    // Peers may spell a URL differently, so it is normalised before the comparison. A URL that
    // matches no configured link is ignored and never causes a connection.
    auto url = normalise_url(text);
    if (!url) continue;
    for (auto& link : links_)
      if (link->url() == *url) add(*link);
  }
  if (mode_ == RelayMode::Custom) add(*links_[0]);
  return out;
}

std::shared_ptr<AddressLookup> RelayClient::lookup() {
  if (mode_ != RelayMode::Public || links_.empty()) return nullptr;
  return std::make_shared<RecordLookup>(weak_from_this());
}

Task<NodeAddr> RelayClient::resolve(NodeId node) {
  auto now = std::chrono::steady_clock::now();
  {
    // The lock has its own block because a mutex must not stay held across the co_await calls
    // below.
    std::lock_guard lock(mutex_);
    auto it = cache_.find(node);
    if (it != cache_.end() && it->second.until > now) co_return it->second.addr;
  }
  NodeAddr found{node, {}, {}};
  for (const auto& link : links_) {
    if (stopped_) break;
    std::optional<AddrRecord> record;
    try {
      record = co_await fetch_record(link->relay_url(), trust_file_, node);
    } catch (const AppError& e) {
      log::debug(log::kLibP2p, "{}", log::safe(e.text()));
      // A relay that fails or has no record passes the question to the next one; the first record
      // found ends the search, without comparing timestamps.
      continue;
    }
    if (!record) continue;
    found.direct_addresses = socket_addresses(record->addrs);
    if (!record->relay.empty()) found.relay_urls.push_back(record->relay);
    break;
  }
  std::lock_guard lock(mutex_);
  // Bounds the memory by dropping the whole cache at 1024 entries. Empty results are stored too,
  // so an unknown node is not fetched again until its entry expires.
  if (cache_.size() >= kMaxCached) cache_.clear();
  // The clock is read again because the fetches may have taken long since `now` was set.
  cache_[node] = Cached{found, std::chrono::steady_clock::now() + timings_.relay_lookup_cache};
  co_return found;
}

}  // namespace spindlecrest::p2p::relay
