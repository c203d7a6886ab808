/*
 * Datagrams from UDP sockets and packet paths meet in on_datagram, which hands them to a QuicConn
 * by connection id or weighs an unknown sender's first packet against the slot limits. Connections
 * touched by a batch gather in dirty_ and are flushed once after it. Dialing runs the other way:
 * dial collects addresses, attempt_all races staggered attempts over them, and the first to open
 * wins. The connection tables belong to the strand, while the address record and lookups sit
 * behind locks so other threads can reach them. bind must come before start, which spawns one
 * receive loop per bound socket.
 */
#include "p2p/endpoint.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "p2p/address_share.hpp"
#include "p2p/endpoint_core.hpp"
#include "p2p/local_addresses.hpp"
#include "p2p/relay/relays.hpp"
#include "p2p/udp_batch.hpp"

namespace spindlecrest::p2p {

namespace {

// Limit handed to one receive_batch call, after which the loop yields the strand. A packet path's
// inbox is bounded by four times this, 1024 datagrams.
constexpr std::size_t kDrain = 256;

// An accepted connection still open: the ones slots are counted over.
bool live_server(const QuicConn& c) { return c.is_server() && !c.ended(); }
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Longest time close() lets connections wind down before it discards them; it looks every 10 ms,
// so about 30 times at most.
constexpr auto kCloseWait = std::chrono::milliseconds(300);

using udp = asio::ip::udp;

// Expiry and cancellation both simply resume the caller, because the error code is dropped. A
// cancel made while nobody waits is not remembered, so callers check their condition on the strand
// first and again after each wake-up.
Task<void> wait_on(asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// IPv6 needs the brackets to keep the port apart from the address: ::1 with port 4000 gives
// [::1]:4000.
std::string addr_text(const UdpAddr& a) {
  return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                             : fmt::format("{}:{}", a.address().to_string(), a.port());
}

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor executor, EndpointConfig config,
                           std::unique_ptr<EndpointThread> thread)
    : thread_(std::move(thread)),
      strand_(asio::make_strand(executor)),
      config_(std::move(config)),
      accept_event_(strand_),
      change_event_(strand_),
      poll_timer_(strand_) {
  // With an expiry that is never reached these timers serve as events: a wait on them ends only
  // when someone cancels, and a cancel wakes all current waiters.
  accept_event_.expires_at(asio::steady_timer::time_point::max());
  change_event_.expires_at(asio::steady_timer::time_point::max());
  if (config_.alpns.empty()) throw AppError::net("an endpoint needs at least one protocol");
  // Drawn anew for each endpoint. The same secret goes into making a retry and into reading the
  // first packet that answers it, so it must not change while the endpoint lives.
  random_bytes(retry_secret_);
  tls_ = std::make_unique<TlsIdentity>(config_);
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::bind() {
  auto try_bind = [&](const UdpAddr& addr, boost::system::error_code& ec) {
    auto s = std::make_unique<Socket>(Socket{udp::socket(strand_), {}, addr.address().is_unspecified()});
    s->sock.open(addr.protocol(), ec);
    // Keeps IPv4 traffic off the IPv6 socket. A dual-stack wildcard socket could otherwise clash
    // with the IPv4 socket on the same port, which the port sharing below relies on.
    if (!ec && addr.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->sock.bind(addr, ec);
    return s;
  };
  for (auto addr : config_.bind_addrs) {
    boost::system::error_code ec;
    std::unique_ptr<Socket> s;
    bool v6 = addr.address().is_v6();
    if (v6 && config_.optional_v6 && addr.port() == 0) {
      auto v4 = std::find_if(bound_.begin(), bound_.end(), [](const UdpAddr& b) { return b.address().is_v4(); });
      if (v4 != bound_.end()) {
        s = try_bind(UdpAddr(addr.address(), v4->port()), ec);
        // Dropping the failed socket sends the code to the second try below, which uses the
        // address as configured.
        if (ec) s.reset();
      }
    }
    if (!s) {
      ec.clear();
      s = try_bind(addr, ec);
    }
    // Only a missing IPv6 stack or address is forgiven, and only when IPv6 is optional. Other
    // failures, such as a port in use, still end the bind with an error.
    if (ec && v6 && config_.optional_v6 &&
        (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL)) {
      log::target(log::kLibP2p).debug("no IPv6 here, skipping {}: {}", addr_text(addr), ec.message());
      continue;
    }
    if (ec) throw AppError::net(fmt::format("could not bind UDP {}: {}", addr_text(addr), ec.message()));
    // Buffer sizes are a wish: the error code is not looked at, so a system that refuses 4 MiB
    // still gets a working socket.
    s->sock.set_option(udp::socket::receive_buffer_size(kSocketBuffer), ec);
    s->sock.set_option(udp::socket::send_buffer_size(kSocketBuffer), ec);
    // Batches are read and sent on the native handle, where a blocking call would hold up
    // everything else on the strand.
    s->sock.non_blocking(true, ec);
    enable_coalesced_receive(s->sock.native_handle(), s->offload);
    // Read back from the socket because a configured port 0 has become a real port by now. Address
    // records and later IPv6 binds depend on that real port.
    s->local = s->sock.local_endpoint();
    bound_.push_back(s->local);
    sockets_.push_back(std::move(s));
  }
  // A first record counts as a change, and changed() uses shared_from_this, so bind needs a core
  // that a shared_ptr already owns.
  refresh_addresses();
  // The first record is no change: next_change waits for the next one.
  auto a = addresses_.lock();
  a->seen = a->seq;
}

// Starts the background work on the sockets bind opened. The relay client belongs to this core, so
// its hooks hold weak pointers; strong ones would form a cycle that keeps both alive.
void EndpointCore::start() {
  auto self = shared_from_this();
  // A spawned coroutine takes its own reference only once it first runs. The self in the
  // completion handler keeps the core alive until then, and the handler also swallows whatever the
  // loop throws.
  for (std::size_t i = 0; i < sockets_.size(); ++i)
    asio::co_spawn(strand_, receive_loop(i), [self](std::exception_ptr) {});
  asio::co_spawn(strand_, poll_addresses(), [self](std::exception_ptr) {});
  // Leaves relays_ null, which is why the other methods test it before use.
  if (config_.relay_mode == RelayMode::Off || config_.relays.empty()) return;
  std::weak_ptr<EndpointCore> weak = self;
  relay::RelayHooks hooks{[weak](std::shared_ptr<PacketPath> path) {
                            if (auto core = weak.lock()) core->add_path(std::move(path));
                          },
                          [weak](bool connected, std::optional<std::string> home) {
                            if (auto core = weak.lock()) core->set_relay_state(connected, std::move(home));
                          },
                          [weak]() -> std::vector<UdpAddr> {
                            auto core = weak.lock();
                            return core ? core->address_record().direct_addresses : std::vector<UdpAddr>{};
                          }};
  // The client gets the executor beneath the strand, so its hooks may run off the strand. They
  // reach only add_path, set_relay_state and address_record, which lock or post before touching
  // shared state.
  relays_ = std::make_shared<relay::RelayClient>(strand_.get_inner_executor(), config_, std::move(hooks));
  relays_->start();
  if (auto lookup = relays_->lookup()) add_lookup(std::move(lookup));
}

// Alternates between waiting for a readable socket and draining it in batches of at most kDrain.
// Each batch ends with one flush, so a connection that received many datagrams answers once for
// all of them.
Task<void> EndpointCore::receive_loop(std::size_t index) {
  auto keep = shared_from_this();
  Socket& s = *sockets_[index];
  std::vector<std::uint8_t> buf(65536);
  Route route{index, nullptr};
  const DatagramSink sink = [&](const UdpAddr& from, const std::uint8_t* data, std::size_t size) {
    on_datagram(route, s.local, from, data, size);
  };
  bool more = false;
  int errors = 0;
  while (!closed_ && s.sock.is_open()) {
    if (more) {
      // Let the strand's other work run between two full batches.
      co_await asio::post(strand_, asio::use_awaitable);
    } else {
      // An empty peek completes once a datagram is queued, also for one that came in before the
      // wait began; the batch then reads it.
      auto [ec, n] = co_await s.sock.async_receive(asio::mutable_buffer(), udp::socket::message_peek,
                                                   asio::as_tuple(asio::use_awaitable));
      // Transient errors are retried, but the 1001st in a row ends the loop so that a broken
      // socket cannot spin forever. One successful wait sets the count back to zero.
      if (ec) {
        // A closed socket fails at once: never re-arm on it.
        if (closed_ || !s.sock.is_open() || ec == asio::error::operation_aborted || ++errors > 1000) break;
        continue;
      }
    }
    errors = 0;
    // The endpoint may have been closed while the coroutine was suspended above, so both
    // conditions are looked at again before the native handle is used.
    if (closed_ || !s.sock.is_open()) break;
    more = receive_batch(s.sock.native_handle(), s.offload, buf.data(), buf.size(), kDrain, sink);
    flush_dirty();
  }
}

// Sorts one datagram: no readable connection id drops it, a known id goes to its connection, and
// anything else must be a first packet that passes the slot rules. It only marks connections
// dirty; the caller has to call flush_dirty after its batch or no answer goes out.
void EndpointCore::on_datagram(const Route& route, const UdpAddr& local, const UdpAddr& from, const std::uint8_t* data,
                               std::size_t size) {
  auto dcid = datagram_dcid(data, size);
  if (!dcid) return;
  auto it = by_cid_.find(*dcid);
  if (it != by_cid_.end()) {
    // Holds its own reference, so the connection outlives receive even if that call unregisters
    // the id and removes the map entry.
    auto conn = it->second;
    conn->receive(data, size);
    dirty_.push_back(std::move(conn));
    return;
  }
  // Placed after the lookup, so a datagram that a packet path delivers during close still reaches
  // its connection while new senders are turned away.
  if (closed_) return;
  auto first = read_first_packet(data, size, from, retry_secret_, config_.timings.retry_token);
  if (!first.initial) return;
  auto answer = [&](const std::vector<std::uint8_t>& datagram) {
    if (!datagram.empty()) send_datagram(route, from, datagram.data(), datagram.size());
  };
  if (first.bad_token) return answer(refusal_for(data, size, true));
  // An original connection id is present when the sender came back with a valid retry token, which
  // shows that it receives at the address it claims.
  const bool proven = first.original_dcid.has_value();
  const std::size_t open = open_server_conns();
  // Short of slots, a source address must prove itself before it takes one, and holds only so
  // many newcomers (with slots to spare, devices behind one address may all dial at once).
  const bool short_of_slots = open >= config_.limits.validate_from;
  // Suppose validate_from is 50: with 49 open an unproven sender goes straight on, with 50 it gets
  // a retry and no connection state is made. Doing this before the per-source count keeps a forged
  // address from being judged by connections of the address it borrowed.
  if (!proven && short_of_slots) return answer(retry_for(data, size, from, retry_secret_));
  if (short_of_slots && newcomers_from(source_of(route, from.address())) >= config_.limits.newcomers_per_address)
    return answer(refusal_for(data, size));
  // At the hard limit only a proven sender may displace someone. When make_way finds nobody to
  // close, the newcomer is refused and the existing connections stay.
  if (open >= config_.limits.connections) {
    auto room = proven ? make_way() : nullptr;
    if (!room) return answer(refusal_for(data, size));
    room->refuse();
  }
  auto conn = QuicConn::accept(shared_from_this(), route, local, from, data, size, first.original_dcid);
  if (!conn) return;
  conns_.insert(conn);
  ++count_;
  // accept only builds the connection from the first packet; the same bytes are then received like
  // any later datagram.
  conn->receive(data, size);
  dirty_.push_back(std::move(conn));
}

// Sends what the last batch caused, once per connection: datagrams for A, B, A leave A and B after
// sorting and removing duplicates. The list is moved out first, so a connection marked during a
// flush goes into a fresh list instead of changing the one being walked.
void EndpointCore::flush_dirty() {
  auto dirty = std::move(dirty_);
  dirty_.clear();
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  for (auto& conn : dirty) conn->flush();
}

// Counts accepted connections from their first packet on, including those still in the handshake.
// Dialed connections take no slot.
std::size_t EndpointCore::open_server_conns() const {
  return static_cast<std::size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return live_server(*c); }));
}

std::size_t EndpointCore::newcomers_from(const Source& source) const {
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [&](const auto& c) {
    return live_server(*c) && c->standing() == Standing::Newcomer && c->source() == source;
  }));
}

// Picks the accepted connection to close for a newcomer, or null when all untrusted ones are kept
// or there are none. It only chooses; the caller refuses the pick.
std::shared_ptr<QuicConn> EndpointCore::make_way() const {
  // One source opening connection after connection closes only its own; between sources holding
  // as many, the network holding the most loses one, so one sender's many addresses close their
  // own too. Everything through relays is one network.
  auto untrusted = [](const QuicConn& c) { return live_server(c) && c.standing() != Standing::Trusted; };
  auto source = [](const QuicConn& c) { return c.source(); };
  auto network = [](const QuicConn& c) { return network_share(c.remote().address()); };
  std::map<Source, std::size_t> held;
  std::map<asio::ip::address, std::size_t> around;
  for (const auto& c : conns_) {
    if (!untrusted(*c)) continue;
    ++held[source(*c)];
    ++around[network(*c)];
  }
  // Whether `a` makes way before `b`.
  auto before = [&](const QuicConn& a, const QuicConn& b) {
    // Pairs compare the source's count first and the network's second. A source holding 3 in a
    // network of 3 goes before one holding 2 in a network of 4, and between two sources holding 2
    // the one in the larger network goes first. The at() calls find their keys because only
    // untrusted connections, all counted above, are compared.
    auto weight = [&](const QuicConn& c) { return std::pair(held.at(source(c)), around.at(network(c))); };
    const auto wa = weight(a), wb = weight(b);
    if (wa != wb) return wa > wb;
    // On equal weight the lower Standing value goes first, so the order of that enum matters here;
    // within one standing the oldest connection goes.
    return a.standing() != b.standing() ? a.standing() < b.standing() : a.created() < b.created();
  };
  // A kept connection runs an exchange (a pairing, a join): it counts for its source, but stays.
  std::shared_ptr<QuicConn> pick;
  for (const auto& c : conns_) {
    if (untrusted(*c) && !c->kept() && (!pick || before(*c, *pick))) pick = c;
  }
  return pick;
}

void EndpointCore::send_datagram(const Route& route, const UdpAddr& to, const std::uint8_t* data, std::size_t size) {
  send_datagrams(route, to, data, size, size);
}

// Sends `size` bytes as datagrams of `segment` bytes, the last possibly shorter: 3000 bytes at
// 1200 become 1200, 1200 and 600. `segment` must not be zero when there is data, or the path loop
// would not advance.
void EndpointCore::send_datagrams(const Route& route, const UdpAddr& to, const std::uint8_t* data, std::size_t size,
                                  std::size_t segment) {
  // Counted before sending, so the total includes datagrams that a full buffer or closed socket
  // then drops.
  sent_ += size;
  if (route.path != nullptr) {
    for (std::size_t off = 0; off < size; off += segment) {
      std::size_t n = std::min(segment, size - off);
      route.path->send(to, std::vector<std::uint8_t>(data + off, data + off + n));
    }
    return;
  }
  // Also catches the index -1 that routes over a packet path carry, since it becomes the largest
  // size_t.
  if (route.socket >= sockets_.size()) return;
  auto& s = *sockets_[route.socket];
  if (!s.sock.is_open()) return;
  // A full socket buffer drops datagrams; the transport sends them again.
  send_segments(s.sock.native_handle(), s.offload, to, data, size, segment);
}

// One connection may be listed under several ids, and a repeated id points to the latest. The map
// holds a reference, so each id has to be unregistered before the connection can be freed.
void EndpointCore::register_cid(const std::string& cid, const std::shared_ptr<QuicConn>& conn) { by_cid_[cid] = conn; }

void EndpointCore::unregister_cid(const std::string& cid) { by_cid_.erase(cid); }

// Queues a connection for accept() unless its node already has its share of open accepted ones.
// The connection itself is left out of the count: with a limit of 4, the fourth is admitted and
// the fifth gets false. The remote id must be known by now.
bool EndpointCore::admit(QuicConn& conn) {
  if (closed_) return false;
  const auto& id = conn.remote_id();
  auto same = std::count_if(conns_.begin(), conns_.end(), [&](const auto& c) {
    return c.get() != &conn && c->is_server() && c->open() && c->remote_id() == id;
  });
  if (static_cast<std::size_t>(same) >= config_.limits.connections_per_node) return false;
  accepted_.push_back(conn.shared_from_this());
  accept_event_.cancel();
  return true;
}

// Decides whether a connection that asks for trust gets it or becomes a Stranger. This is no pure
// query: for the user's own device it may refuse another connection to free a slot. Leaving `conn`
// out of the counts lets its standing be set again without counting it twice.
Standing EndpointCore::trusted_standing(const QuicConn& conn, const std::string& holder, bool own) {
  // Per holder: how many trusted connections it holds besides this one, and its oldest.
  std::map<std::string, std::pair<std::size_t, std::shared_ptr<QuicConn>>> held;
  std::size_t trusted = 0;
  for (const auto& c : conns_) {
    if (c.get() == &conn || !live_server(*c) || c->standing() != Standing::Trusted) continue;
    auto& [count, oldest] = held[c->holder()];
    ++count;
    if (!oldest || c->created() < oldest->created()) oldest = c;
    ++trusted;
  }
  const auto& limits = config_.limits;
  // Comes before the rule for own devices, so even such a device cannot exceed its holder's share.
  if (auto it = held.find(holder); it != held.end() && it->second.first >= limits.trusted_per_holder)
    return Standing::Stranger;
  if (trusted < limits.trusted_slots) return Standing::Trusted;
  // With no trusted connection to displace, as when trusted_slots is zero, even the own device
  // gets no slot.
  if (!own || held.empty()) return Standing::Stranger;
  // The own user's device takes the place of the oldest connection of the holder holding the most.
  auto most = std::max_element(held.begin(), held.end(),
                               [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
  most->second.second->refuse();
  return Standing::Trusted;
}

// Says whether one more keep fits, and may end another connection's keep to make it fit. That
// connection is not closed; it merely becomes eligible for make_way again. Marking `conn` as kept
// is left to the caller.
bool EndpointCore::may_keep(const QuicConn& conn) {
  // A trusted connection is never closed for a newcomer: its keep takes no kept slot.
  auto counts = [](const QuicConn& c) { return live_server(c) && c.kept() && c.standing() != Standing::Trusted; };
  if (conn.standing() == Standing::Trusted) return true;
  const auto source = conn.source();
  std::size_t kept = 0, from_source = 0, relayed = 0;
  // The oldest keeps held past their hold, of all, of the source and of relayed sources.
  std::shared_ptr<QuicConn> oldest, oldest_of_source, oldest_relayed;
  auto older = [](const std::shared_ptr<QuicConn>& c, const std::shared_ptr<QuicConn>& than) {
    return !than || c->kept_since() < than->kept_since();
  };
  for (const auto& c : conns_) {
    if (c.get() == &conn || !counts(*c)) continue;
    ++kept;
    const auto other = c->source();
    const bool same = other == source;
    if (same) ++from_source;
    if (other.relayed) ++relayed;
    if (!c->yields()) continue;
    if (older(c, oldest)) oldest = c;
    if (same && older(c, oldest_of_source)) oldest_of_source = c;
    if (other.relayed && older(c, oldest_relayed)) oldest_relayed = c;
  }
  const auto& limits = config_.limits;
  const bool source_full = from_source >= limits.kept_per_source;
  const bool relayed_full = source.relayed && relayed >= limits.kept_relayed;
  if (!source_full && !relayed_full && kept < limits.kept_slots) return true;
  // Full: a keep past its hold gives way, the source's own when the source holds its share, a
  // relayed one when relayed sources hold theirs.
  auto give_way = source_full ? oldest_of_source : relayed_full ? oldest_relayed : oldest;
  if (!give_way) return false;
  give_way->stop_keeping();
  return true;
}

// Repeated calls do no harm: count_ drops only when the set really held the connection. Waking
// accept() is harmless as well, since it looks at its queue again and goes back to waiting.
void EndpointCore::forget(const std::shared_ptr<QuicConn>& conn) {
  if (conns_.erase(conn) > 0) --count_;
  accepted_.erase(std::remove(accepted_.begin(), accepted_.end(), conn), accepted_.end());
  accept_event_.cancel();
}

// Hands out admitted connections in order of arrival and skips those that ended while queued.
// close() wakes the waiters, which then see closed_ and throw.
Task<std::shared_ptr<QuicConn>> EndpointCore::accept() {
  auto keep = shared_from_this();
  while (true) {
    if (closed_) throw AppError::net("the endpoint is closed");
    while (!accepted_.empty()) {
      auto conn = accepted_.front();
      accepted_.pop_front();
      if (conn->open()) co_return conn;
    }
    co_await wait_on(accept_event_);
  }
}

// Creates a connection toward `to` without starting it; the caller attaches its timer first and
// then calls start. Packet paths are asked before the sockets, because an address a path owns
// would otherwise be sent out as plain UDP. Null means no socket of that address family exists.
std::shared_ptr<QuicConn> EndpointCore::start_attempt(const NodeId& id, const UdpAddr& to, const std::string& alpn) {
  for (const auto& path : paths_) {
    if (path->owns(to)) {
      auto conn = QuicConn::dial(shared_from_this(), Route{static_cast<std::size_t>(-1), path.get()},
                                 path->local_address(), to, id, alpn);
      conns_.insert(conn);
      ++count_;
      return conn;
    }
  }
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i]->local.address().is_v6() != to.address().is_v6()) continue;
    auto conn = QuicConn::dial(shared_from_this(), Route{i, nullptr}, sockets_[i]->local, to, id, alpn);
    conns_.insert(conn);
    ++count_;
    return conn;
  }
  return nullptr;
}

// Races staggered attempts and returns the first that opens. Otherwise it returns null with a
// reason in `failure`, and sets `fatal` when trying further addresses would be pointless.
Task<std::shared_ptr<QuicConn>> EndpointCore::attempt_all(const NodeId& id, const std::vector<UdpAddr>& direct,
                                                          const std::vector<UdpAddr>& relayed, const std::string& alpn,
                                                          std::string& failure, bool& fatal) {
  auto watch = std::make_shared<asio::steady_timer>(strand_);
  std::vector<std::shared_ptr<QuicConn>> attempts;
  std::shared_ptr<QuicConn> winner;
  // Closes everything but the winner, or everything when there is none. The flush is needed
  // because this runs outside a receive batch, where nobody else would send the close.
  auto cleanup = [&] {
    for (auto& c : attempts)
      if (c != winner) c->close(0, "");
    for (auto& c : attempts) c->flush();
  };
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::pair<UdpAddr, std::chrono::steady_clock::time_point>> plan;
  const auto gap = config_.timings.attempt_gap;
  for (std::size_t i = 0; i < direct.size() && i < config_.limits.dial_attempts; ++i)
    plan.emplace_back(direct[i], t0 + gap * i);
  // Without direct addresses relays start at once. With two direct ones, a gap of 200 ms and a
  // relay delay of 500 ms, the starts are 0, 200, 500 and 700 ms. The attempt limit applies to
  // each list separately.
  const auto relay_start = t0 + (plan.empty() ? Ms(0) : config_.timings.relay_delay);
  for (std::size_t i = 0; i < relayed.size() && i < config_.limits.dial_attempts; ++i)
    plan.emplace_back(relayed[i], relay_start + gap * i);
  // Stable, so on equal times a direct address goes before a relayed one.
  std::stable_sort(plan.begin(), plan.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::size_t most = plan.size();
  std::size_t started = 0;
  auto next_start = t0;
  try {
    while (true) {
      auto now = std::chrono::steady_clock::now();
      while (started < most && now >= plan[started].second) {
        auto conn = start_attempt(id, plan[started].first, alpn);
        ++started;
        if (started < most) next_start = plan[started].second;
        if (!conn) {
          if (failure.empty()) failure = "no socket for " + addr_text(plan[started - 1].first);
          continue;
        }
        conn->watch(watch);
        attempts.push_back(conn);
        conn->start();
      }
      // Giving up needs every planned attempt to be started and ended. An empty plan meets this at
      // once, while early failures still wait for the next scheduled start.
      bool all_ended = started == most;
      for (auto& c : attempts) {
        if (c->open()) {
          winner = c;
          cleanup();
          co_return winner;
        }
        if (c->ended()) {
          // A pin mismatch stops the whole race, including attempts still under way, and makes
          // dial throw without asking any lookup.
          if (c->pin_mismatch()) {
            failure = c->end().text;
            fatal = true;
            cleanup();
            co_return nullptr;
          }
          // The first reason is kept, except that "timed out" gives way to something more telling:
          // a timeout followed by a refusal reports the refusal.
          if (failure.empty() || failure == "timed out") failure = c->end().text;
        } else {
          all_ended = false;
        }
      }
      if (all_ended) {
        cleanup();
        co_return nullptr;
      }
      // Once all attempts are started there is no deadline here, so the loop relies on the
      // attempts cancelling this shared timer when their state changes.
      watch->expires_at(started < most ? next_start : asio::steady_timer::time_point::max());
      co_await wait_on(*watch);
    }
  } catch (...) {
    cleanup();
    throw;
  }
}

// Tries the addresses given by the caller first, then those of each lookup in turn, and stops at
// the first connection. Addresses already tried are remembered across rounds, so a lookup that
// repeats a known address causes no second attempt.
Task<std::shared_ptr<QuicConn>> EndpointCore::dial(NodeAddr addr, std::string alpn) {
  auto keep = shared_from_this();
  auto fail = [&](std::string_view why) {
    return AppError::net(fmt::format("could not connect to node {}: {}", addr.node_id.short_hex(), why));
  };
  if (closed_) throw AppError::net("the endpoint is closed");
  std::vector<UdpAddr> tried;
  std::string failure;
  bool fatal = false;
  auto run = [&](const std::vector<UdpAddr>& given,
                 const std::vector<std::string>& relay_urls) -> Task<std::shared_ptr<QuicConn>> {
    auto fresh_of = [&](const std::vector<UdpAddr>& list) {
      std::vector<UdpAddr> fresh;
      for (const auto& a : list)
        if (std::find(tried.begin(), tried.end(), a) == tried.end() &&
            std::find(fresh.begin(), fresh.end(), a) == fresh.end())
          fresh.push_back(a);
      tried.insert(tried.end(), fresh.begin(), fresh.end());
      return fresh;
    };
    // Direct addresses are filtered first, so one that also appears among the relay candidates is
    // dialed once, as direct.
    auto direct = fresh_of(given);
    auto relayed = fresh_of(relays_ ? relays_->candidates(addr.node_id, relay_urls) : std::vector<UdpAddr>{});
    if (direct.empty() && relayed.empty()) co_return nullptr;
    co_return co_await attempt_all(addr.node_id, direct, relayed, alpn, failure, fatal);
  };
  // Named, not in a condition: g++ 12 mishandles a co_await there.
  auto given = co_await run(addr.direct_addresses, addr.relay_urls);
  if (given) co_return given;
  if (fatal) throw fail(failure);
  // Works on a copy, because the lock must not be held across the co_await below. A lookup added
  // meanwhile is used by later dials only.
  auto lookups = *lookups_.lock();
  for (const auto& lookup : lookups) {
    NodeAddr found{addr.node_id, {}, {}};
    try {
      found = co_await lookup->resolve(addr.node_id);
    } catch (const AppError& e) {
      // A failing lookup does not end the dial. Its message is kept only if no earlier reason
      // exists, so a real connection failure is not covered up.
      if (failure.empty()) failure = e.display();
      continue;
    }
    if (found.node_id != addr.node_id) continue;
    auto looked_up = co_await run(found.direct_addresses, found.relay_urls);
    if (looked_up) co_return looked_up;
    if (fatal) throw fail(failure);
  }
  if (tried.empty()) throw fail("no address is known");
  throw fail(failure.empty() ? "timed out" : failure);
}

// Closes in stages: connections get a short time to say goodbye, the rest is discarded, and
// sockets and paths go last because the closing connections still send over them. A second call
// returns at once and does not wait for the first.
Task<void> EndpointCore::close() {
  auto keep = shared_from_this();
  if (closed_.exchange(true)) co_return;
  poll_timer_.cancel();
  if (relays_) relays_->stop();
  // Walks a copy, since closing a connection may lead to forget(), which would change conns_
  // during the loop.
  for (auto& conn : std::vector<std::shared_ptr<QuicConn>>(conns_.begin(), conns_.end())) {
    conn->close(0, "");
  }
  accept_event_.cancel();
  {
    auto a = addresses_.lock();
    ++a->seq;
  }
  change_event_.cancel();
  asio::steady_timer wait(strand_);
  auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  while (!conns_.empty() && std::chrono::steady_clock::now() < deadline) {
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait_on(wait);
  }
  // What is still closing goes now: a closed endpoint holds no connection.
  for (auto& conn : std::vector<std::shared_ptr<QuicConn>>(conns_.begin(), conns_.end()))
    conn->discard("the endpoint is closed");
  for (auto& s : sockets_) {
    boost::system::error_code ec;
    s->sock.close(ec);
  }
  for (auto& path : paths_) path->detach();
  paths_.clear();
}

// Takes the address lock itself, so it must be called with that lock released. The number is
// raised before the wake-up is posted, so a woken waiter finds it changed; the timer is touched
// only on the strand, which lets other threads call this.
void EndpointCore::changed() {
  {
    auto a = addresses_.lock();
    ++a->seq;
  }
  asio::post(strand_, [self = shared_from_this()] { self->change_event_.cancel(); });
  if (relays_) relays_->addresses_changed();
}

// Changes merge: if seq goes from 5 to 8 while nobody waits, the next call returns true once. The
// `seen` mark is shared, so of two waiters only one gets a given change. False means the endpoint
// closed.
Task<bool> EndpointCore::next_change() {
  auto keep = shared_from_this();
  while (true) {
    if (closed_) co_return false;
    {
      auto a = addresses_.lock();
      if (a->seq != a->seen) {
        a->seen = a->seq;
        co_return true;
      }
    }
    co_await wait_on(change_event_);
  }
}

void EndpointCore::refresh_addresses() {
  AddressRecord record;
  for (const auto& s : sockets_) {
    if (!s->wildcard) {
      record.direct_addresses.push_back(s->local);
      continue;
    }
    for (const auto& a : interface_addresses(s->local.address().is_v6()))
      record.direct_addresses.emplace_back(a, s->local.port());
  }
  bool change = false;
  {
    auto a = addresses_.lock();
    // The relay part belongs to set_relay_state. Carrying it over keeps this refresh from erasing
    // it or seeing a difference there.
    record.home_relay = a->record.home_relay;
    if (!(a->record == record)) {
      a->record = std::move(record);
      change = true;
    }
  }
  if (change) changed();
}

// Only wildcard sockets can gain or lose addresses, so without one the loop ends right away.
// close() cancels the timer, which shows up as an error and ends the loop too.
Task<void> EndpointCore::poll_addresses() {
  auto keep = shared_from_this();
  bool any_wildcard = std::any_of(sockets_.begin(), sockets_.end(), [](const auto& s) { return s->wildcard; });
  if (!any_wildcard) co_return;
  while (!closed_) {
    poll_timer_.expires_after(config_.timings.address_poll);
    boost::system::error_code ec;
    co_await poll_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) break;
    refresh_addresses();
  }
}

void EndpointCore::add_lookup(std::shared_ptr<AddressLookup> lookup) {
  if (closed_) throw AppError::net("could not add an address lookup: the endpoint is closed");
  if (!lookup) throw AppError::net("could not add an address lookup: none was given");
  lookups_.lock()->push_back(std::move(lookup));
}

// May run on any thread, and the path may call back from its own, so everything touching the core
// is posted to the strand. The callbacks hold the core weakly, because the core owns the path that
// stores them.
void EndpointCore::add_path(std::shared_ptr<PacketPath> path) {
  if (closed_) throw AppError::net("could not add a packet path: the endpoint is closed");
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  PacketPath* raw = path.get();
  path->on_unreachable([weak, raw](const UdpAddr& address, const std::string& why) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [self, raw, address, why] { self->path_unreachable(raw, address, why); });
  });
  // Datagrams that arrive while the strand is busy wait in one batch: one hand-off, one flush.
  struct Inbox {
    std::mutex mutex;
    std::vector<std::pair<UdpAddr, std::vector<std::uint8_t>>> datagrams;
    bool posted = false;
  };
  auto inbox = std::make_shared<Inbox>();
  path->attach([weak, raw, inbox](const UdpAddr& from, std::vector<std::uint8_t> datagram) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(inbox->mutex);
      // Bounded like a socket buffer: beyond it the newest is dropped.
      if (inbox->datagrams.size() >= kDrain * 4) return;
      inbox->datagrams.emplace_back(from, std::move(datagram));
      // The first datagram posts the hand-off and later ones just join the batch. The flag is
      // cleared under the same lock that takes the batch, so a datagram arriving right after it
      // posts a new hand-off and none is left behind.
      if (std::exchange(inbox->posted, true)) return;
    }
    asio::post(self->strand_, [self, raw, inbox] {
      std::vector<std::pair<UdpAddr, std::vector<std::uint8_t>>> batch;
      {
        std::lock_guard lock(inbox->mutex);
        batch.swap(inbox->datagrams);
        inbox->posted = false;
      }
      // The path may have been removed since the post, and `raw` is a plain pointer, so it is used
      // only once it is found in the list.
      auto it = std::find_if(self->paths_.begin(), self->paths_.end(), [&](const auto& p) { return p.get() == raw; });
      if (it == self->paths_.end()) return;
      const auto local = raw->local_address();
      for (const auto& [from, datagram] : batch)
        self->on_datagram(Route{static_cast<std::size_t>(-1), raw}, local, from, datagram.data(), datagram.size());
      self->flush_dirty();
    });
  });
  asio::post(strand_, [self = shared_from_this(), path = std::move(path)] { self->paths_.push_back(path); });
}

// Ends dial attempts early when their path reports the address unreachable, instead of letting
// them time out. Open and accepted connections are left alone. The copy is needed because
// abandoning may change conns_.
void EndpointCore::path_unreachable(PacketPath* path, const UdpAddr& address, const std::string& why) {
  for (auto& conn : std::vector<std::shared_ptr<QuicConn>>(conns_.begin(), conns_.end())) {
    if (!conn->is_server() && conn->phase() == Phase::Handshaking && conn->route().path == path &&
        conn->remote() == address)
      conn->abandon(why);
  }
}

// Detaches on the caller's thread, then drops the list entry on the strand. The posted function
// holds the path, so it stays alive until the entry is gone.
void EndpointCore::remove_path(const std::shared_ptr<PacketPath>& path) {
  path->detach();
  asio::post(strand_, [self = shared_from_this(), path] {
    self->paths_.erase(std::remove(self->paths_.begin(), self->paths_.end(), path), self->paths_.end());
  });
}

void EndpointCore::set_relay_state(bool connected, std::optional<std::string> home_relay) {
  bool change = false;
  {
    auto a = addresses_.lock();
    if (a->relay_connected != connected || a->record.home_relay != home_relay) {
      a->relay_connected = connected;
      a->record.home_relay = std::move(home_relay);
      change = true;
    }
  }
  // Called after the lock is released, since changed() takes it again. Repeating the same state
  // wakes nobody.
  if (change) changed();
}

AddressRecord EndpointCore::address_record() const { return addresses_.lock()->record; }

bool EndpointCore::relay_connected() const { return addresses_.lock()->relay_connected; }

// ---- Endpoint

std::shared_ptr<Endpoint> Endpoint::bind(EndpointConfig config) {
  auto thread = std::make_unique<EndpointThread>();
  // Fetched on its own line because the thread is moved into the core in the next statement, where
  // argument order would not guarantee a valid pointer.
  auto executor = thread->executor();
  return start(std::make_shared<EndpointCore>(executor, std::move(config), std::move(thread)));
}

std::shared_ptr<Endpoint> Endpoint::bind(asio::any_io_executor executor, EndpointConfig config) {
  return start(std::make_shared<EndpointCore>(executor, std::move(config)));
}

std::shared_ptr<Endpoint> Endpoint::start(std::shared_ptr<EndpointCore> core) {
  // A failed bind throws before any loop is spawned, so the caller gets the error and nothing
  // keeps running.
  core->bind();
  core->start();
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(core)));
}

Endpoint::~Endpoint() {
  if (!core_->closed()) asio::co_spawn(core_->strand(), core_->close(), asio::detached);
}

NodeId Endpoint::node_id() const { return core_->config().secret_key.public_key(); }
const std::vector<std::string>& Endpoint::alpns() const { return core_->config().alpns; }
RelayMode Endpoint::relay_mode() const { return core_->config().relay_mode; }
const std::vector<std::string>& Endpoint::relays() const { return core_->config().relays; }
AddressRecord Endpoint::address_record() const { return core_->address_record(); }
std::vector<UdpAddr> Endpoint::bound_sockets() const { return core_->bound_sockets(); }
bool Endpoint::relay_connected() const { return core_->relay_connected(); }
void Endpoint::set_relay_state(bool connected, std::optional<std::string> home_relay) {
  core_->set_relay_state(connected, std::move(home_relay));
}
// Work on strand-owned state goes through run_on, which runs the core's coroutine on the strand
// and brings the result back to the caller.
Task<bool> Endpoint::next_change() { co_return co_await run_on(core_->strand(), core_->next_change()); }
void Endpoint::add_address_lookup(std::shared_ptr<AddressLookup> lookup) { core_->add_lookup(std::move(lookup)); }
void Endpoint::add_path(std::shared_ptr<PacketPath> path) { core_->add_path(std::move(path)); }
void Endpoint::remove_path(const std::shared_ptr<PacketPath>& path) { core_->remove_path(path); }

Task<Connection> Endpoint::connect(NodeAddr addr, std::string alpn) {
  auto conn = co_await run_on(core_->strand(), core_->dial(std::move(addr), std::move(alpn)));
  co_return Connection(std::move(conn));
}

Task<Connection> Endpoint::accept() {
  auto conn = co_await run_on(core_->strand(), core_->accept());
  co_return Connection(std::move(conn));
}

Task<void> Endpoint::close() { co_await run_on(core_->strand(), core_->close()); }
bool Endpoint::closed() const { return core_->closed(); }
std::size_t Endpoint::connection_count() const { return core_->connection_count(); }

std::uint64_t Endpoint::bytes_sent() const { return core_->bytes_sent(); }

}  // namespace spindlecrest::p2p
