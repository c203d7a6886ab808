/*
 * Finds other nodes by multicast DNS and makes this one findable. create() opens the sockets, then
 * starts coroutines on one strand: a reader per open socket and a timed loop that announces,
 * browses, follows interface changes and sweeps lapsed entries. A response becomes sightings, is
 * cut down to addresses on the link it arrived over and ends in take(), which updates the cache
 * and queues events; a query leads to a delayed answer. The mutex guards the cache, its instance
 * index and the closed flag, as resolve() and reached() may be called off the strand. The
 * coroutines share ownership of the core, which therefore lives until shut() ends them.
 */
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
// Pace at which tick() looks for new interfaces and rereads the link prefixes; in between,
// receive() judges senders by the older list.
constexpr Ms kInterfacePoll{2'000};
// The groups assigned to multicast DNS. Both are link-local, so routers do not carry the packets
// further.
const ip::address_v4 kGroupV4 = ip::make_address_v4("224.0.0.251");
const ip::address_v6 kGroupV6 = ip::make_address_v6("ff02::fb");

// One interface, gathered from all of its addresses. Joins and sends go by the index, not the
// name.
struct Interface {
  unsigned index = 0;
  std::string name;
  bool v4 = false;
  bool v6 = false;
};

// Up, multicast-capable, not loopback.
std::vector<Interface> multicast_interfaces() {
  // getifaddrs lists one element per address, so an interface with IPv4 and IPv6 shows up several
  // times; keying by name folds these into one entry with both flags.
  std::map<std::string, Interface> found;
  ifaddrs* list = nullptr;
  // With an empty list open() throws, while rejoin() just finds nothing new and looks again at the
  // next poll.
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
    // The index is 0 when the interface vanished after the listing. The kernel reads index 0 as
    // "choose one for me", so such an entry must not reach a join.
    if (entry.index != 0) out.push_back(entry);
  }
  return out;
}

std::string errno_text(int err) { return std::strerror(err); }

// Being a member already (EADDRINUSE) counts as joined. Otherwise errno is saved in err at once,
// before another call can overwrite it.
bool join_v4(int fd, unsigned index, int& err) {
  ip_mreqn mreq{};
  std::memcpy(&mreq.imr_multiaddr, kGroupV4.to_bytes().data(), 4);
  mreq.imr_ifindex = static_cast<int>(index);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 || errno == EADDRINUSE) return true;
  err = errno;
  return false;
}

// Gives no reason for a failure: IPv6 is optional here, and an interface that failed is tried
// again at the next poll.
bool join_v6(int fd, unsigned index) {
  ipv6_mreq mreq{};
  std::memcpy(&mreq.ipv6mr_multiaddr, kGroupV6.to_bytes().data(), 16);
  mreq.ipv6mr_interface = index;
  return setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0 || errno == EADDRINUSE;
}

// A TTL from the network is taken up to this: a sender that leaves takes its entries with it soon.
constexpr std::chrono::seconds kMaxTakenTtl{300};
// Senders whose announcements one entry keeps (a node announces over IPv4 and IPv6).
constexpr std::size_t kMaxSourcesPerNode = 4;

// What one sender announced for a node.
struct Heard {
  std::vector<UdpAddr> addrs;
  Clock::time_point heard_at;
  Clock::time_point expires;
};

// What is known of one node. Whenever the lock is free, sources holds at least one sender: whoever
// removes the last one also drops the entry and its line in instances_.
struct Cached {
  // By the announcement's source address: a goodbye takes back only what its sender announced.
  std::map<ip::address, Heard> sources;
  // Derived from sources by merge(), which has to run after each change to them; resolve() and the
  // events hand out this list.
  std::vector<UdpAddr> addrs;
  std::string instance;
  // When sweep() should ask the network again. The refreshed flag limits that to one query until a
  // new announcement, or a goodbye from a stranger, resets it.
  Clock::time_point refresh_at;
  bool refreshed = false;
  // Set through mark_reached(); makes evict() prefer other victims. It is lost with the entry, so
  // a node that returns starts unreached.
  bool reached = false;

  // The entry lives as long as its longest-lived sender: with senders lapsing in 10 s and 90 s it
  // has 90 s left.
  Clock::time_point expires() const {
    Clock::time_point last{};
    for (const auto& [from, heard] : sources) last = std::max(last, heard.expires);
    return last;
  }
  // The newest sender's addresses first.
  void merge() {
    // Sorting pointers avoids copying the address lists. The order matters at the cap: once addrs
    // is full, it is the addresses of the senders heard longest ago that fall away.
    std::vector<const Heard*> order;
    for (const auto& [from, heard] : sources) order.push_back(&heard);
    std::sort(order.begin(), order.end(), [](const Heard* a, const Heard* b) { return a->heard_at > b->heard_at; });
    addrs.clear();
    for (const Heard* heard : order) {
      for (const auto& a : heard->addrs) {
        if (addrs.size() < kMaxAddressesPerNode && std::find(addrs.begin(), addrs.end(), a) == addrs.end())
          addrs.push_back(a);
      }
    }
  }
};

}  // namespace

// The working part of the lookup, apart from MdnsLookup so that coroutines can hold it by
// shared_ptr after the lookup is gone. Call open() first, then start(), which needs the object to
// be owned by a shared_ptr already. Sockets, timer and announcement state belong to the strand.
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
    // Half the TTL lets one announcement get lost before others drop this node. The default TTL of
    // 120 s gives 60 s; a TTL of 30 s gives 15 s.
    if (!options_.announce_interval) {
      options_.announce_interval = std::min<Ms>(Ms(60'000), std::chrono::duration_cast<Ms>(options_.ttl) / 2);
    }
  }

  // Runs before any coroutine exists, so a throw leaves nothing running. IPv4 is required and its
  // failures throw; IPv6 is optional.
  void open() {
    auto interfaces = multicast_interfaces();
    bool any_v4 = std::any_of(interfaces.begin(), interfaces.end(), [](const Interface& i) { return i.v4; });
    if (!any_v4) throw AppError::net("no network interface can carry multicast DNS");
    boost::system::error_code ec;
    v4_.open(ip::udp::v4(), ec);
    // Each step runs only if the ones before it succeeded, so ec still holds the first failure at
    // the end. Address reuse must be set before bind to share the port with another responder on
    // this host.
    if (!ec) v4_.set_option(ip::udp::socket::reuse_address(true), ec);
    if (!ec) v4_.bind({ip::address_v4::any(), options_.port}, ec);
    if (!ec) v4_.set_option(ip::multicast::hops(255), ec);
    // Loopback lets other nodes on the same host hear this one. It also brings back our own
    // announcements, which take() skips by id.
    if (!ec) v4_.set_option(ip::multicast::enable_loopback(true), ec);
    if (ec) throw AppError::net("could not listen on UDP port " + std::to_string(options_.port) + ": " + ec.message());
    v6_.open(ip::udp::v6(), ec);
    // Without this, set before bind, the IPv6 socket would claim IPv4 too and clash with the
    // socket bound to the same port above.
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
      // At startup a single failed IPv4 join is an error, unlike in rejoin(), where the interface
      // is left for the next poll.
      if (!join_v4(v4_.native_handle(), i.index, err))
        throw AppError::net("could not join the multicast DNS group on " + i.name + ": " + errno_text(err));
      joined_v4_.insert(i.index);
    }
    join_v6_all(interfaces);
  }

  void start() {
    // Filled before the readers start, because receive() ignores responses from senders that match
    // no prefix.
    prefixes_ = link_prefixes();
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
    // An unknown id yields an empty address list, not an error.
    if (it != cache_.end()) out.direct_addresses = it->second.addrs;
    return out;
  }

  // On the strand.
  Task<void> shut() {
    {
      std::lock_guard lock(mutex_);
      // A second call, such as the destructor's after close(), ends here and sends no second
      // goodbye.
      if (closed_) co_return;
      closed_ = true;
    }
    // TTL 0 is the goodbye. It has to go out before the sockets close, and reads last_addresses_,
    // which belongs to the strand. closed_ is already set, so take() accepts nothing more.
    send(announcement(service_, own_, last_addresses_, 0));
    boost::system::error_code ec;
    // Wakes tick() from its wait so that it sees closed_ and ends; closing the sockets does the
    // same for the readers.
    timer_.cancel();
    v4_.close(ec);
    v6_.close(ec);
    events_.close();
  }

  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  void mark_reached(const NodeId& id) {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(id); it != cache_.end()) it->second.reached = true;
  }

 private:
  bool is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Skips interfaces joined before and ignores failures. As those stay out of joined_v6_, each
  // later poll tries them again.
  void join_v6_all(const std::vector<Interface>& interfaces) {
    if (!v6_.is_open()) return;
    for (const auto& i : interfaces) {
      if (i.v6 && !joined_v6_.count(i.index) && join_v6(v6_.native_handle(), i.index)) joined_v6_.insert(i.index);
    }
  }

  // Joins interfaces that came up since; true when any did.
  bool rejoin() {
    // Runs on every interface poll. A true result makes tick() announce at once, so nodes on the
    // new link need not wait for the regular interval.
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

  // Sends one copy per joined interface, since a multicast packet leaves through a single one.
  // Must run on the strand: the outgoing interface is a setting of the whole socket, so another
  // send between setsockopt and sendto would misdirect the packet.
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
        // An interface that has gone is passed over and the others still get their copy.
        // MSG_DONTWAIT below keeps a full send buffer from blocking the strand; a copy lost that
        // way is made up for by later announcements.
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

  // Under the lock. Drops the entry when that was its last sender.
  void forget(std::map<NodeId, Cached>::iterator it, const ip::address& from) {
    // After this call the iterator may be invalid, so callers must not use it again. With other
    // senders left the node stays, with their addresses only, and no event is queued.
    it->second.sources.erase(from);
    if (!it->second.sources.empty()) {
      it->second.merge();
      return;
    }
    push(Expired{it->first});
    instances_.erase(it->second.instance);
    cache_.erase(it);
  }

  // Under the lock. The sender of the entry to drop for room, among those `from` sent (all when
  // `from` is empty), other than `keep`: an entry no contact reached first, then the nearest expiry.
  void evict(const std::optional<ip::address>& from, const NodeId* keep) {
    auto victim = cache_.end();
    // Pairs compare left to right and false sorts before true: an unreached entry with 100 s left
    // goes before a reached one with 5 s left.
    auto rank = [](const Cached& c) { return std::pair(c.reached, c.expires()); };
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if ((keep && it->first == *keep) || (from && !it->second.sources.count(*from))) continue;
      if (victim == cache_.end() || rank(it->second) < rank(victim->second)) victim = it;
    }
    if (victim == cache_.end()) return;
    // Making room for one sender takes only its own share; an entry that others announced too
    // survives. Without a sender the whole entry goes, whoever announced it.
    if (from) {
      forget(victim, *from);
      return;
    }
    push(Expired{victim->first});
    instances_.erase(victim->second.instance);
    cache_.erase(victim);
  }

  // Walks the whole cache, which max_nodes bounds, so no separate count per sender has to be kept
  // in step.
  std::size_t held_by(const ip::address& from) const {
    std::size_t n = 0;
    for (const auto& [id, entry] : cache_) n += entry.sources.count(from);
    return n;
  }

  // Turns the sightings of one packet into cache changes and events. `from` is the key by which a
  // sender's claims are kept apart, limited and taken back.
  void take(const std::vector<Sighting>& sightings, const ip::address& from) {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto& s : sightings) {
      std::optional<NodeId> id = s.id;
      // A record set may lack an id, as when a goodbye holds just the PTR; then the instance name
      // seen earlier leads to the node.
      if (!id) {
        auto known = instances_.find(s.instance);
        if (known != instances_.end()) id = known->second;
      }
      if (!id || *id == own_) continue;
      auto it = cache_.find(*id);
      if (s.ttl == 0) {
        if (it == cache_.end()) continue;
        if (it->second.sources.count(from)) {
          forget(it, from);
        } else {
          // Not its sender's to take back: ask the node itself again.
          it->second.refresh_at = now;
          it->second.refreshed = false;
        }
        continue;
      }
      // Addresses may all have been removed as off-link. Such a sighting neither creates an entry
      // nor extends one.
      if (s.addresses.empty()) continue;
      // Limits matter only when this sender is new to the entry; a repeat replaces its own record.
      // At the default limit of 32, a sender's 33rd node pushes out one of its other 32.
      if (it == cache_.end() || !it->second.sources.count(from)) {
        if (held_by(from) >= options_.max_nodes_per_source) evict(from, it == cache_.end() ? nullptr : &*id);
        if (it == cache_.end()) {
          // std::map iterators survive the removal of other elements, so `it` stays usable across
          // both evictions; the first is told to keep this node's entry.
          if (cache_.size() >= options_.max_nodes) evict(std::nullopt, nullptr);
          it = cache_.emplace(*id, Cached{}).first;
        } else if (it->second.sources.size() >= kMaxSourcesPerNode) {
          // A fifth sender replaces the one whose claim would lapse first, so the map stays at
          // four.
          auto oldest =
              std::min_element(it->second.sources.begin(), it->second.sources.end(),
                               [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
          it->second.sources.erase(oldest);
        }
      }
      auto& entry = it->second;
      // A TTL of 4500 s is taken as 300 s; one of 120 s stays as it is.
      auto ttl = std::min<std::chrono::seconds>(std::chrono::seconds(s.ttl), kMaxTakenTtl);
      entry.sources[from] = Heard{s.addresses, now, now + ttl};
      entry.merge();
      // Keeps instances_ in step when a node appears under another name; the old name must no
      // longer lead to it.
      if (entry.instance != s.instance) {
        instances_.erase(entry.instance);
        entry.instance = s.instance;
        instances_[s.instance] = *id;
      }
      // Asks again after four fifths of the lifetime, leaving time for an answer: 120 s gives 96
      // s, the cap of 300 s gives 240 s.
      entry.refresh_at = now + std::chrono::duration_cast<Clock::duration>(ttl * 4 / 5);
      entry.refreshed = false;
      // Pushed for repeats as well, with the merged addresses of all senders rather than just
      // those of this packet.
      push(Discovered{*id, entry.addrs, from});
    }
  }

  // Expired entries go; true when one is due for a refresh query.

  // Expired entries go; true when one is due for a refresh query.
  bool sweep(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    bool query = false;
    for (auto it = cache_.begin(); it != cache_.end();) {
      auto& entry = it->second;
      bool lapsed = false;
      // Senders lapse one by one; the node expires only with the last of them.
      for (auto heard = entry.sources.begin(); heard != entry.sources.end();) {
        if (heard->second.expires <= now) {
          heard = entry.sources.erase(heard);
          lapsed = true;
        } else {
          ++heard;
        }
      }
      if (entry.sources.empty()) {
        push(Expired{it->first});
        instances_.erase(entry.instance);
        it = cache_.erase(it);
        continue;
      }
      if (lapsed) entry.merge();
      // One query covers every entry due in this sweep, and marking them here keeps the next tick
      // from asking again.
      if (!entry.refreshed && entry.refresh_at <= now) {
        entry.refreshed = true;
        query = true;
      }
      ++it;
    }
    return query;
  }

  // Holds the core alive through the wait. It reads last_addresses_ after the delay, so the answer
  // carries the addresses of that moment.
  static Task<void> answer_later(std::shared_ptr<Core> self, Ms delay) {
    asio::steady_timer timer(self->strand_, delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cleared even when closing. From here on, a new query can schedule the next answer.
    self->answer_pending_ = false;
    if (self->is_closed()) co_return;
    self->send(announcement(self->service_, self->own_, self->last_addresses_,
                            static_cast<std::uint32_t>(self->options_.ttl.count())));
  }

  // `socket` is a member of the core, so the reference stays valid as long as `self` is held.
  static Task<void> receive(std::shared_ptr<Core> self, ip::udp::socket& socket) {
    // One byte more than allowed, so an oversized datagram shows as n > kMaxPacket instead of
    // passing as a truncated one.
    std::vector<std::uint8_t> buffer(kMaxPacket + 1);
    while (true) {
      ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n =
          co_await socket.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !socket.is_open() || self->is_closed()) co_return;
      // Other receive errors, and unreadable packets below, cost only that packet; the loop goes
      // on.
      if (ec || n > kMaxPacket) continue;
      auto message = parse_message(ByteView(buffer.data(), n));
      if (!message) continue;
      if (message->is_response()) {
        // Multicast DNS responses are sent from the service port itself, so one from another port
        // is ignored.
        if (from.port() != self->options_.port) continue;
        // Only a sender on one of this host's links, and only addresses on that link.
        auto link = arrival_interface(from.address(), self->prefixes_);
        if (!link) continue;
        auto sightings =
            read_sightings(*message, self->service_, UdpAddr(from.address(), from.port()), self->known_ids_);
        for (auto& s : sightings) s.addresses = on_link(std::move(s.addresses), from.address(), *link, self->prefixes_);
        self->take(sightings, from.address());
      } else if (!self->answer_pending_ && asks_for(*message, self->service_, self->own_)) {
        // Queries arriving during the delay are covered by the answer already on its way. The
        // random 20 to 120 ms keeps many nodes from replying to one query at the same instant.
        self->answer_pending_ = true;
        std::uniform_int_distribution<int> delay(20, 120);
        asio::co_spawn(self->strand_, answer_later(self, Ms(delay(self->random_))), asio::detached);
      }
    }
  }

  // Everything due is checked once per o.tick, so actions can run late by up to that much. The
  // wait is the only point where the loop yields the strand.
  static Task<void> tick(std::shared_ptr<Core> self) {
    auto& o = self->options_;
    auto now = Clock::now();
    auto next_announce = now;
    auto next_poll = now + kInterfacePoll;
    int announced = 0;
    // Read before the loop so that the first pass sees no change and an early answer or goodbye
    // has addresses to send.
    self->last_addresses_ = self->addresses_();
    self->send(browse_query(self->service_));
    while (!self->is_closed()) {
      now = Clock::now();
      auto addresses = self->addresses_();
      // A change brings the next announcement forward but does not restart the count of quick
      // first ones.
      if (addresses != self->last_addresses_) {
        self->last_addresses_ = std::move(addresses);
        next_announce = now;
      }
      if (now >= next_poll) {
        next_poll = now + kInterfacePoll;
        self->prefixes_ = link_prefixes();
        if (self->rejoin()) next_announce = now;
      }
      if (now >= next_announce) {
        self->send(
            announcement(self->service_, self->own_, self->last_addresses_, static_cast<std::uint32_t>(o.ttl.count())));
        ++announced;
        // With the defaults, announcements go out at about 0, 1 and 2 s, and then every 60 s.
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
  // Indices of the interfaces whose group was joined; send() goes through these. Entries are only
  // added.
  std::set<unsigned> joined_v4_, joined_v6_;
  NodeId own_;
  Name service_;
  std::function<std::vector<UdpAddr>()> addresses_;
  MdnsOptions options_;
  std::minstd_rand random_;
  // Strand-only.
  std::vector<UdpAddr> last_addresses_;
  bool answer_pending_ = false;
  // Used by receive() alone, so it needs no lock.
  KnownNodeIds known_ids_;
  std::vector<LinkPrefix> prefixes_;

  // push() is called with this held, so events enter the queue in the order the cache changed. The
  // queue's own lock is thus taken second.
  std::mutex mutex_;
  bool closed_ = false;
  std::map<NodeId, Cached> cache_;
  // Lower-case instance name to node id, changed together with cache_.
  std::map<std::string, NodeId> instances_;
  EventQueue events_{kMaxPendingEvents};
};

std::shared_ptr<MdnsLookup> MdnsLookup::create(asio::any_io_executor executor, NodeId own, std::string service,
                                               std::function<std::vector<UdpAddr>()> addresses, MdnsOptions options) {
  // open() and start() cannot move into the constructor: start() calls shared_from_this(), which
  // works only once make_shared has returned.
  auto core = std::make_shared<Core>(executor, own, std::move(service), std::move(addresses), options);
  core->open();
  core->start();
  return std::shared_ptr<MdnsLookup>(new MdnsLookup(core));
}

MdnsLookup::~MdnsLookup() {
  // The running coroutines own the core, so dropping core_ alone would leave them going. The
  // lambda's copy carries the core through shut(), which has to run on the strand and cannot be
  // awaited here.
  auto core = core_;
  asio::co_spawn(
      core->strand(), [core]() -> Task<void> { co_await core->shut(); }, asio::detached);
}

Task<std::optional<DiscoveryEvent>> MdnsLookup::next_event() { return core_->next_event(); }

void MdnsLookup::reached(const NodeId& id) { core_->mark_reached(id); }

Task<NodeAddr> MdnsLookup::resolve(NodeId id) { co_return core_->resolve(id); }

Task<void> MdnsLookup::close() {
  // A copy of its own keeps the core alive while shut() is awaited, even if the lookup is
  // destroyed meanwhile.
  auto core = core_;
  co_await run_on(core->strand(), core->shut());
}

}  // namespace spindlecrest::p2p::mdns
