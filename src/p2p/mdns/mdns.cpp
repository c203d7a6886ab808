#include "p2p/mdns/mdns.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/app_error.hpp"
#include "p2p/mdns/event_queue.hpp"
#include "p2p/mdns/records.hpp"

namespace spindlecrest::p2p::mdns {

namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPendingEvents = 1024;
constexpr Ms kInterfacePoll{2'000};
const ip::address_v4 kGroupV4 = ip::make_address_v4("224.0.0.251");
const ip::address_v6 kGroupV6 = ip::make_address_v6("ff02::fb");

struct Interface {
  unsigned index = 0;
  std::string name;
  bool v4 = false;
  bool v6 = false;
};

// Up, multicast-capable, not loopback.
std::vector<Interface> multicast_interfaces() {
  std::map<std::string, Interface> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    unsigned flags = it->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    auto& entry = found[it->ifa_name];
    entry.name = it->ifa_name;
    entry.index = if_nametoindex(it->ifa_name);
    if (it->ifa_addr->sa_family == AF_INET) entry.v4 = true;
    if (it->ifa_addr->sa_family == AF_INET6) entry.v6 = true;
  }
  freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [name, entry] : found) {
    if (entry.index != 0) out.push_back(entry);
  }
  return out;
}

std::string errno_text(int err) { return std::strerror(err); }

bool join_v4(int fd, unsigned index, int& err) {
  ip_mreqn mreq{};
  std::memcpy(&mreq.imr_multiaddr, kGroupV4.to_bytes().data(), 4);
  mreq.imr_ifindex = static_cast<int>(index);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 || errno == EADDRINUSE) return true;
  err = errno;
  return false;
}

bool join_v6(int fd, unsigned index) {
  ipv6_mreq mreq{};
  std::memcpy(&mreq.ipv6mr_multiaddr, kGroupV6.to_bytes().data(), 16);
  mreq.ipv6mr_interface = index;
  return setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0 || errno == EADDRINUSE;
}

struct Cached {
  std::vector<UdpAddr> addrs;
  std::string instance;
  Clock::time_point expires;
  Clock::time_point refresh_at;
  bool refreshed = false;
};

}  // namespace

class MdnsLookup::Core : public std::enable_shared_from_this<MdnsLookup::Core> {
 public:
  Core(asio::any_io_executor executor, NodeId own, std::string service, std::function<std::vector<UdpAddr>()> addresses,
       MdnsOptions options)
      : strand_(asio::make_strand(executor)),
        v4_(strand_),
        v6_(strand_),
        timer_(strand_),
        own_(own),
        service_(service_name(service)),
        addresses_(std::move(addresses)),
        options_(options),
        random_(std::random_device{}()) {
    if (!options_.announce_interval) {
      options_.announce_interval = std::min<Ms>(Ms(60'000), std::chrono::duration_cast<Ms>(options_.ttl) / 2);
    }
  }

  void open() {
    auto interfaces = multicast_interfaces();
    bool any_v4 = std::any_of(interfaces.begin(), interfaces.end(), [](const Interface& i) { return i.v4; });
    if (!any_v4) throw AppError::net("no network interface can carry multicast DNS");
    boost::system::error_code ec;
    v4_.open(ip::udp::v4(), ec);
    if (!ec) v4_.set_option(ip::udp::socket::reuse_address(true), ec);
    if (!ec) v4_.bind({ip::address_v4::any(), options_.port}, ec);
    if (!ec) v4_.set_option(ip::multicast::hops(255), ec);
    if (!ec) v4_.set_option(ip::multicast::enable_loopback(true), ec);
    if (ec) throw AppError::net("could not listen on UDP port " + std::to_string(options_.port) + ": " + ec.message());
    v6_.open(ip::udp::v6(), ec);
    if (!ec) v6_.set_option(ip::v6_only(true), ec);
    if (!ec) v6_.set_option(ip::udp::socket::reuse_address(true), ec);
    if (!ec) v6_.bind({ip::address_v6::any(), options_.port}, ec);
    if (!ec) v6_.set_option(ip::multicast::hops(255), ec);
    if (!ec) v6_.set_option(ip::multicast::enable_loopback(true), ec);
    if (ec) {
      // A host without IPv6 discovers over IPv4 alone.
      boost::system::error_code ignored;
      v6_.close(ignored);
    }
    for (const auto& i : interfaces) {
      if (!i.v4) continue;
      int err = 0;
      if (!join_v4(v4_.native_handle(), i.index, err))
        throw AppError::net("could not join the multicast DNS group on " + i.name + ": " + errno_text(err));
      joined_v4_.insert(i.index);
    }
    join_v6_all(interfaces);
  }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, receive(self, v4_), asio::detached);
    if (v6_.is_open()) asio::co_spawn(strand_, receive(self, v6_), asio::detached);
    asio::co_spawn(strand_, tick(self), asio::detached);
  }

  Task<std::optional<DiscoveryEvent>> next_event() { return events_.next(); }

  NodeAddr resolve(NodeId id) {
    std::lock_guard lock(mutex_);
    NodeAddr out{id, {}, {}};
    auto it = cache_.find(id);
    if (it != cache_.end()) out.direct_addresses = it->second.addrs;
    return out;
  }

  // On the strand.
  Task<void> shut() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
      closed_ = true;
    }
    send(announcement(service_, own_, last_addresses_, 0));
    boost::system::error_code ec;
    timer_.cancel();
    v4_.close(ec);
    v6_.close(ec);
    events_.close();
  }

  asio::strand<asio::any_io_executor>& strand() { return strand_; }

 private:
  bool is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  void join_v6_all(const std::vector<Interface>& interfaces) {
    if (!v6_.is_open()) return;
    for (const auto& i : interfaces) {
      if (i.v6 && !joined_v6_.count(i.index) && join_v6(v6_.native_handle(), i.index)) joined_v6_.insert(i.index);
    }
  }

  // Joins interfaces that came up since; true when any did.
  bool rejoin() {
    auto interfaces = multicast_interfaces();
    bool added = false;
    for (const auto& i : interfaces) {
      int err = 0;
      if (i.v4 && !joined_v4_.count(i.index) && join_v4(v4_.native_handle(), i.index, err)) {
        joined_v4_.insert(i.index);
        added = true;
      }
    }
    std::size_t before = joined_v6_.size();
    join_v6_all(interfaces);
    return added || joined_v6_.size() != before;
  }

  void send(const Message& m) {
    auto packet = encode_message(m);
    if (packet.empty()) return;
    if (v4_.is_open()) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(options_.port);
      std::memcpy(&to.sin_addr, kGroupV4.to_bytes().data(), 4);
      for (unsigned index : joined_v4_) {
        ip_mreqn via{};
        via.imr_ifindex = static_cast<int>(index);
        if (setsockopt(v4_.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) continue;
        ::sendto(v4_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
      }
    }
    if (v6_.is_open()) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(options_.port);
      std::memcpy(&to.sin6_addr, kGroupV6.to_bytes().data(), 16);
      for (unsigned index : joined_v6_) {
        int via = static_cast<int>(index);
        if (setsockopt(v6_.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &via, sizeof via) != 0) continue;
        ::sendto(v6_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
      }
    }
  }

  // Held back by a slow reader: a new sighting may be dropped (a later announcement repeats it),
  // an expiry never.
  void push(DiscoveryEvent e) { events_.push(std::move(e)); }

  void take(const std::vector<Sighting>& sightings) {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto& s : sightings) {
      std::optional<NodeId> id = s.id;
      if (!id) {
        auto known = instances_.find(s.instance);
        if (known != instances_.end()) id = known->second;
      }
      if (!id || *id == own_) continue;
      auto it = cache_.find(*id);
      if (s.ttl == 0) {
        if (it != cache_.end()) {
          instances_.erase(it->second.instance);
          cache_.erase(it);
          push(Expired{*id});
        }
        continue;
      }
      if (it == cache_.end()) {
        if (cache_.size() >= options_.max_nodes) continue;
        it = cache_.emplace(*id, Cached{}).first;
      }
      auto& entry = it->second;
      // Responses over IPv4 and IPv6 name different sources: the newest first, earlier ones kept.
      std::vector<UdpAddr> merged = s.addresses;
      for (const auto& a : entry.addrs) {
        if (merged.size() < kMaxAddressesPerNode && std::find(merged.begin(), merged.end(), a) == merged.end())
          merged.push_back(a);
      }
      entry.addrs = std::move(merged);
      if (entry.instance != s.instance) {
        instances_.erase(entry.instance);
        entry.instance = s.instance;
        instances_[s.instance] = *id;
      }
      auto ttl = std::chrono::seconds(std::min<std::uint32_t>(s.ttl, 86'400));
      entry.expires = now + ttl;
      entry.refresh_at = now + std::chrono::duration_cast<Clock::duration>(ttl * 4 / 5);
      entry.refreshed = false;
      push(Discovered{*id, entry.addrs});
    }
  }

  // Expired entries go; true when one is due for a refresh query.
  bool sweep(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    bool query = false;
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->second.expires <= now) {
        push(Expired{it->first});
        instances_.erase(it->second.instance);
        it = cache_.erase(it);
        continue;
      }
      if (!it->second.refreshed && it->second.refresh_at <= now) {
        it->second.refreshed = true;
        query = true;
      }
      ++it;
    }
    return query;
  }

  static Task<void> answer_later(std::shared_ptr<Core> self, Ms delay) {
    asio::steady_timer timer(self->strand_, delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    self->answer_pending_ = false;
    if (self->is_closed()) co_return;
    self->send(announcement(self->service_, self->own_, self->last_addresses_,
                            static_cast<std::uint32_t>(self->options_.ttl.count())));
  }

  static Task<void> receive(std::shared_ptr<Core> self, ip::udp::socket& socket) {
    std::vector<std::uint8_t> buffer(kMaxPacket + 1);
    while (true) {
      ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n =
          co_await socket.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !socket.is_open() || self->is_closed()) co_return;
      if (ec || n > kMaxPacket) continue;
      auto message = parse_message(ByteView(buffer.data(), n));
      if (!message) continue;
      if (message->is_response()) {
        if (from.port() != self->options_.port) continue;
        self->take(read_sightings(*message, self->service_, UdpAddr(from.address(), from.port()), self->known_ids_));
      } else if (!self->answer_pending_ && asks_for(*message, self->service_, self->own_)) {
        self->answer_pending_ = true;
        std::uniform_int_distribution<int> delay(20, 120);
        asio::co_spawn(self->strand_, answer_later(self, Ms(delay(self->random_))), asio::detached);
      }
    }
  }

  static Task<void> tick(std::shared_ptr<Core> self) {
    auto& o = self->options_;
    auto now = Clock::now();
    auto next_announce = now;
    auto next_poll = now + kInterfacePoll;
    int announced = 0;
    self->last_addresses_ = self->addresses_();
    self->send(browse_query(self->service_));
    while (!self->is_closed()) {
      now = Clock::now();
      auto addresses = self->addresses_();
      if (addresses != self->last_addresses_) {
        self->last_addresses_ = std::move(addresses);
        next_announce = now;
      }
      if (now >= next_poll) {
        next_poll = now + kInterfacePoll;
        if (self->rejoin()) next_announce = now;
      }
      if (now >= next_announce) {
        self->send(
            announcement(self->service_, self->own_, self->last_addresses_, static_cast<std::uint32_t>(o.ttl.count())));
        ++announced;
        next_announce = now + (announced < 3 ? o.first_announce_gap : *o.announce_interval);
      }
      if (self->sweep(now)) self->send(browse_query(self->service_));
      self->timer_.expires_after(o.tick);
      boost::system::error_code ec;
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  ip::udp::socket v4_;
  ip::udp::socket v6_;
  asio::steady_timer timer_;
  std::set<unsigned> joined_v4_, joined_v6_;
  NodeId own_;
  Name service_;
  std::function<std::vector<UdpAddr>()> addresses_;
  MdnsOptions options_;
  std::minstd_rand random_;
  // Strand-only.
  std::vector<UdpAddr> last_addresses_;
  bool answer_pending_ = false;
  KnownNodeIds known_ids_;

  std::mutex mutex_;
  bool closed_ = false;
  std::map<NodeId, Cached> cache_;
  std::map<std::string, NodeId> instances_;
  EventQueue events_{kMaxPendingEvents};
};

std::shared_ptr<MdnsLookup> MdnsLookup::create(asio::any_io_executor executor, NodeId own, std::string service,
                                               std::function<std::vector<UdpAddr>()> addresses, MdnsOptions options) {
  auto core = std::make_shared<Core>(executor, own, std::move(service), std::move(addresses), options);
  core->open();
  core->start();
  return std::shared_ptr<MdnsLookup>(new MdnsLookup(core));
}

MdnsLookup::~MdnsLookup() {
  auto core = core_;
  asio::co_spawn(
      core->strand(), [core]() -> Task<void> { co_await core->shut(); }, asio::detached);
}

Task<std::optional<DiscoveryEvent>> MdnsLookup::next_event() { return core_->next_event(); }

Task<NodeAddr> MdnsLookup::resolve(NodeId id) { co_return core_->resolve(id); }

Task<void> MdnsLookup::close() {
  auto core = core_;
  co_await run_on(core->strand(), core->shut());
}

}  // namespace spindlecrest::p2p::mdns
