/*
 * Relays packets between nodes that hold WebSocket sessions, and keeps one short-lived JSON record
 * per node for plain HTTP GET and PUT on the same port. The accept loop runs on a strand and hands
 * each socket to one of several single-threaded loops, where `serve` reads one request and passes
 * it to `records_request` or `session`. A session proves its node id by signing a challenge, then
 * reads packets and pushes them onto the target session's queue, which that session's own `writer`
 * drains. One mutex guards the maps and counts shared between loops, and it is released before
 * anything is awaited. Connections are reached from other threads through `push` and `shut`.
 */
#include "relay/relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "p2p/relay/channel.hpp"
#include "p2p/relay/upgrade.hpp"
#include "p2p/relay/wire.hpp"

namespace spindlecrest::relay_server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "relay";
// Bounds the first raw read of a plain connection as well as the parsed request header.
constexpr std::size_t kHeaderLimit = 8192;
constexpr std::size_t kAddrSize = 32;
// Node ids a session was told "no session" about in the last second.
constexpr std::size_t kNoSessionMemory = 64;

using Key = std::array<std::uint8_t, kAddrSize>;
struct KeyHash {
  // Takes the leading bytes of the key as the hash. The copy stays inside the 32-byte key, and
  // memcpy avoids an unaligned read.
  std::size_t operator()(const Key& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// Makes awaited operations return their error code in a tuple instead of throwing, so each failure
// is handled where it happens.
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// Borrows the buffer's bytes, which a flat_buffer keeps in one contiguous piece. The span is valid
// only until the buffer is changed or destroyed.
std::span<const std::uint8_t> view(const beast::flat_buffer& b) {
  return {static_cast<const std::uint8_t*>(b.data().data()), b.size()};
}

// One client connection: an HTTP request, and for a relay session its outgoing queue.
class Peer {
 public:
  explicit Peer(std::size_t capacity) : queue(capacity) {}
  // Where the connection came from, and whether it still counts as pending (neither a session
  // nor ended).
  asio::ip::address from;
  // Changed and read under the server's mutex, because the accept loop may retire a connection
  // that belongs to another thread.
  bool pending = true;
  // Decides which pending connection gives way when the server is full: the earliest goes first.
  Clock::time_point accepted = Clock::now();
  virtual ~Peer() = default;
  // Closes the socket from any thread.
  virtual void shut() = 0;

  // Queues a message for the writer; false (dropped) when the queue is full or the session ended.
  bool push(p2p::relay::Message message) {
    // The writer is notified only when the queue asks for it, so pushes to a writer that is
    // already busy cost no extra post.
    auto pushed = queue.push(std::move(message));
    if (pushed == p2p::relay::SendQueue::Pushed::WakeWriter) notify();
    return pushed != p2p::relay::SendQueue::Pushed::Dropped;
  }

  p2p::relay::SendQueue queue;

 protected:
  virtual void notify() = 0;
};

// Stream is either a plain tcp_stream or a TLS stream over one; the Peer base lets one map hold
// both. Member order matters: `stream` must exist before the channel and timers built on it, and
// `heard` before it is passed to `ch`. The callback given to `ch` uses `wake`, which is
// constructed later, so it must not run during construction.
template <class Stream>
class Conn : public Peer, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <class... A>
  Conn(std::size_t capacity, tcp::socket socket, A&... args)
      : Peer(capacity),
        stream(std::move(socket), args...),
        ch(stream, p2p::relay::Side::Server, p2p::relay::kMaxMessage, heard, [this] { wake.cancel(); }),
        wake(stream.get_executor()),
        throttle(stream.get_executor()),
        idle(stream.get_executor()),
        writer_done(stream.get_executor(), asio::steady_timer::time_point::max()) {}

  void shut() override {
    // Sockets and timers are not thread-safe, so the work is posted to the connection's own loop,
    // with `self` keeping the object alive until then. The queue is not ended here: the closed
    // socket makes the reader fail, and `session` then ends the queue and cleans up.
    asio::post(stream.get_executor(), [self = this->shared_from_this()] {
      self->close_socket();
      self->wake.cancel();
      self->throttle.cancel();
      self->idle.cancel();
    });
  }

  void notify() override {
    // Cancelling does nothing when the writer is not waiting. No wake-up is lost, because the
    // writer checks its queue and starts waiting without giving up the loop in between, so this
    // handler runs either before the check or during the wait.
    asio::post(stream.get_executor(), [self = this->shared_from_this()] { self->wake.cancel(); });
  }

  void close_socket() {
    // Errors are ignored because several exit paths close the same socket, and a repeated close
    // must be harmless.
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).socket().close(ec);
  }
  // The closed queue doubles as the session's end flag, which the writer, the idle watch and a
  // throttled reader all test.
  void end() { queue.close(); }
  bool ended() const { return queue.closed(); }

  Stream stream;
  // When bytes last came in.
  Clock::time_point heard = Clock::now();
  p2p::relay::Channel<Stream> ch;
  asio::steady_timer wake;
  asio::steady_timer throttle;
  asio::steady_timer idle;
  // Its expiry is the far future, so a wait on it finishes only by being cancelled when the writer
  // ends. `session` waits here so that its session slot is not given back while the writer is
  // still running.
  asio::steady_timer writer_done;
  bool writing = false;
  // Byte credit for the rate limit; it dips below zero while a message is being paid for by
  // waiting.
  double tokens = 0;
  Clock::time_point refilled = Clock::now();
  std::unordered_map<Key, Clock::time_point, KeyHash> told;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char may hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

// Held by shared_ptr because the long-running coroutines keep it alive through shared_from_this
// while they are suspended.
struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  struct Stored {
    std::string json;
    std::int64_t ts = 0;
    Clock::time_point expires;
    // The source address that stored it.
    asio::ip::address owner;
  };
  // What one source address holds.
  struct Use {
    std::size_t pending = 0;
    std::size_t sessions = 0;
    std::size_t records = 0;
  };

  State(std::vector<asio::any_io_executor> loops, RelayServerOptions o)
      : options(std::move(o)),
        loops(std::move(loops)),
        strand(asio::make_strand(this->loops.front())),
        acceptor(strand),
        report(strand) {}

  RelayServerOptions options;
  // Each run by one thread: a connection's handlers, timers and sockets stay on its loop.
  std::vector<asio::any_io_executor> loops;
  // Touched only by the accept loop, so it needs no lock.
  std::size_t next_loop = 0;
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer report;
  std::optional<ssl::context> tls;
  tcp::endpoint local;
  // Written on the strand with the mutex held. Code on the strand may therefore read it without
  // the lock, while connection loops must take the mutex first.
  bool closing = false;

  std::mutex mutex;
  // At most one session per node id; a newer one takes the slot of the older.
  std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash> sessions;
  // Holds each connection from just before `serve` starts until it has finished, which is what
  // `close` waits for.
  std::set<std::shared_ptr<Peer>> conns;
  // Counts admitted upgrades, including those still authenticating, so it can be larger than
  // `sessions.size()`.
  std::size_t relay_conns = 0;
  std::unordered_map<Key, Stored, KeyHash> records;
  // The sum of the `pending` counts in `use`; both must change under the same lock.
  std::size_t pending = 0;
  std::map<asio::ip::address, Use> use;
  // When a refusal of each address was last logged.
  std::map<asio::ip::address, Clock::time_point> logged;

  // Atomic because connections on different loops bump these without taking the mutex.
  std::atomic<std::uint64_t> sessions_total{0};
  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<std::uint64_t> forwarded_bytes{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> faults{0};

  void bind();
  Task<void> accept_loop();
  Task<void> report_loop();
  template <class Stream>
  Task<void> serve(std::shared_ptr<Conn<Stream>> c);
  template <class Stream>
  Task<void> session(std::shared_ptr<Conn<Stream>> c, const http::request<http::string_body>& req,
                     beast::flat_buffer& buffer);
  template <class Stream>
  Task<void> writer(std::shared_ptr<Conn<Stream>> c);
  template <class Stream>
  Task<void> watch_idle(std::shared_ptr<Conn<Stream>> c);
  http::response<http::string_body> records_request(const http::request<http::string_body>& req,
                                                    const asio::ip::address& from);
  Task<void> close();

  // Counts and logs only; the caller must still leave the session. It takes the mutex through
  // `refused`, so it must not be called with the mutex held.
  void fault(const Peer& c, std::string_view what) {
    ++faults;
    refused(c.from, fmt::format("session closed: {}", what));
  }

  // Logs a refusal, at most once per address in `options.refusal_log`.
  void refused(const asio::ip::address& from, std::string_view why) {
    constexpr std::size_t kRemembered = 4096;
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex);
      auto it = logged.find(from);
      if (it != logged.end() && now - it->second < options.refusal_log) return;
      // Keeps the memory of refused addresses bounded. At 4096 entries a new address first sweeps
      // out those whose interval has passed; if that frees nothing, its refusal goes unlogged.
      if (it == logged.end() && logged.size() >= kRemembered)
        std::erase_if(logged, [&](const auto& l) { return now - l.second >= options.refusal_log; });
      if (logged.size() >= kRemembered) return;
      logged[from] = now;
    }
    log::info(kLog, "refused {}: {} (more refusals of it this minute are not logged)", from.to_string(),
              log::safe(why));
  }

  // The rest need `mutex` held.
  bool capped(const asio::ip::address& from, std::size_t Use::*what, std::size_t cap) const {
    // A cap of 0 means no limit. An address without an entry holds nothing and so is never capped.
    // The member pointer picks which of the three counts is compared.
    if (cap == 0) return false;
    auto it = use.find(from);
    return it != use.end() && it->second.*what >= cap;
  }
  void release(const asio::ip::address& from, std::size_t Use::*what) {
    auto it = use.find(from);
    if (it == use.end()) return;
    // The count is unsigned, so each release must match one earlier increment. Once all three
    // counts are zero the entry is dropped, which keeps `use` to addresses that hold something.
    --(it->second.*what);
    const Use& u = it->second;
    if (u.pending == 0 && u.sessions == 0 && u.records == 0) use.erase(it);
  }
  // The oldest pending connection of the source holding the most pending ones.
  std::shared_ptr<Peer> oldest_pending_of_largest() const {
    std::shared_ptr<Peer> oldest;
    std::size_t most = 0;
    for (const auto& c : conns) {
      if (!c->pending) continue;
      auto it = use.find(c->from);
      std::size_t held = it == use.end() ? 0 : it->second.pending;
      // Picks by the source's count first and by age second. With 3 pending from one address and 5
      // from another, the oldest of the 5 is returned; sources with equal counts compete on age
      // alone. Null means nothing is pending.
      if (!oldest || held > most || (held == most && c->accepted < oldest->accepted)) {
        oldest = c;
        most = held;
      }
    }
    return oldest;
  }
  void no_longer_pending(Peer& c) {
    // The exchange makes repeated calls harmless. A connection may be retired when it gives way or
    // becomes a session, and again when it finishes, but its counts must drop once.
    if (!std::exchange(c.pending, false)) return;
    --pending;
    release(c.from, &Use::pending);
  }
  void erase_record(std::unordered_map<Key, Stored, KeyHash>::iterator it) {
    // The owner is read before the erase, which destroys the entry it is stored in.
    release(it->second.owner, &Use::records);
    records.erase(it);
  }
};

void RelayServer::State::bind() {
  // Naming either file turns TLS on, so both must then load; otherwise construction fails.
  if (!options.tls_cert_file.empty() || !options.tls_key_file.empty()) {
    tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    tls->use_certificate_chain_file(options.tls_cert_file, ec);
    if (ec)
      throw AppError::io(fmt::format("could not read the TLS certificate {}: {}", options.tls_cert_file, ec.message()));
    tls->use_private_key_file(options.tls_key_file, ssl::context::pem, ec);
    if (ec) throw AppError::io(fmt::format("could not read the TLS key {}: {}", options.tls_key_file, ec.message()));
  }
  boost::system::error_code ec;
  // Each step runs only if those before it succeeded, so `ec` still holds the first failure when
  // it is tested. The options must be set before bind to take effect.
  acceptor.open(options.listen.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && options.listen.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(options.listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw AppError::io(fmt::format("could not listen on {}: {}", endpoint_text(options.listen), ec.message()));
  // Read back after binding, so that a requested port of 0 becomes the port the system chose.
  local = acceptor.local_endpoint();
}

Task<void> RelayServer::State::accept_loop() {
  auto self = shared_from_this();
  int errors = 0;
  while (!closing) {
    auto [ec, accepted] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // Counts failures in a row, since a successful accept resets it. With 50 ms between tries,
      // 1000 of them last about 50 seconds before accepting ends.
      if (closing || ec == asio::error::operation_aborted || ++errors > 1000) break;
      // Out of descriptors and the like: let connections end first.
      report.expires_after(Ms(50));
      co_await report.async_wait(kTuple);
      continue;
    }
    errors = 0;
    // Accepted on this loop and only then moved to the connection's own: a completion still queued
    // here at the end holds no socket of a loop that is already gone.
    boost::system::error_code ignored;
    const auto from = address_share(accepted.remote_endpoint(ignored).address());
    // The remote endpoint is unavailable if the client has already gone. Nothing has been counted
    // yet, so dropping the socket is enough.
    if (ignored) continue;
    bool full = false;
    std::shared_ptr<Peer> give_way;
    {
      std::lock_guard lock(mutex);
      // The address's own cap is tested first, so a source over its share cannot push out someone
      // else. At the global limit one pending connection gives way, and its slot is free at once,
      // before its socket closes. The second test refuses the newcomer if no slot was gained.
      // Checking and counting share one lock, so the limits hold.
      full = capped(from, &Use::pending, options.pending_per_address);
      if (!full && pending >= options.max_pending) {
        give_way = oldest_pending_of_largest();
        if (give_way) no_longer_pending(*give_way);
        full = pending >= options.max_pending;
      }
      if (!full) {
        ++pending;
        ++use[from].pending;
      }
    }
    if (give_way) give_way->shut();
    if (full) {
      accepted.close(ignored);
      refused(from, "too many connections waiting");
      continue;
    }
    // Detaches the descriptor from the accepting loop. Until the new socket takes it nobody owns
    // it, so a failed assign must close it by hand, and each failure here must give back the
    // pending slot taken above.
    auto fd = accepted.release(ignored);
    if (ignored) {
      std::lock_guard lock(mutex);
      --pending;
      release(from, &Use::pending);
      continue;
    }
    // Spreads connections round robin: with three loops they go to 0, 1, 2, then 0 again.
    tcp::socket socket(loops[next_loop++ % loops.size()]);
    socket.assign(options.listen.protocol(), fd, ignored);
    if (ignored) {
      ::close(fd);
      std::lock_guard lock(mutex);
      --pending;
      release(from, &Use::pending);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    // The address and the entry in `conns` must be in place before `serve` is spawned, because the
    // completion handler relies on both. That handler also runs when `serve` ends by an exception,
    // so the counts are returned either way.
    auto start = [&](auto conn) {
      conn->from = from;
      {
        std::lock_guard lock(mutex);
        conns.insert(conn);
      }
      asio::co_spawn(conn->stream.get_executor(), serve(conn), [self, conn](std::exception_ptr) {
        conn->end();
        conn->close_socket();
        std::lock_guard lock(self->mutex);
        self->no_longer_pending(*conn);
        self->conns.erase(conn);
      });
    };
    if (tls) {
      start(std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(options.queue, std::move(socket), *tls));
    } else {
      start(std::make_shared<Conn<beast::tcp_stream>>(options.queue, std::move(socket)));
    }
  }
}

Task<void> RelayServer::State::report_loop() {
  auto self = shared_from_this();
  std::uint64_t last_packets = 0, last_bytes = 0, last_dropped = 0;
  // Has its own timer because the `report` member paces the accept loop after errors.
  asio::steady_timer timer(strand);
  while (!closing) {
    timer.expires_after(options.report);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec || closing) break;
    std::size_t now_sessions;
    {
      std::lock_guard lock(mutex);
      now_sessions = sessions.size();
    }
    // The totals are never reset, so the log shows differences: 500 packets at the last report and
    // 620 now are logged as 120.
    std::uint64_t p = forwarded, b = forwarded_bytes, d = dropped;
    log::info(kLog, "{} sessions; in the last minute {} packets ({} bytes) forwarded, {} dropped", now_sessions,
              p - last_packets, b - last_bytes, d - last_dropped);
    last_packets = p;
    last_bytes = b;
    last_dropped = d;
  }
}

template <class Stream>
Task<void> RelayServer::State::serve(std::shared_ptr<Conn<Stream>> c) {
  auto& lowest = beast::get_lowest_layer(c->stream);
  auto& stream = c->stream;
  beast::flat_buffer buffer;
  // A connection that says nothing holds its place only briefly.
  lowest.expires_after(options.first_bytes);
  // On TLS the handshake counts as the first bytes. On a plain connection one raw read does, and
  // what it got stays in `buffer` for the HTTP parser.
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
  } else {
    auto [ec, n] = co_await lowest.async_read_some(buffer.prepare(kHeaderLimit), kTuple);
    if (ec) co_return;
    buffer.commit(n);
  }
  // One deadline for the rest of the request and, for a relay session, for authentication too;
  // `session` lifts it once the client is verified.
  lowest.expires_after(options.auth_timeout);
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(p2p::relay::kMaxRecordBody);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  // Refers to this coroutine's locals, so it must be awaited in place and not spawned.
  auto reply = [&](http::status status, std::string body) -> Task<void> {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    co_await http::async_write(stream, res, kTuple);
  };
  if (ec == http::error::body_limit) {
    co_await reply(http::status::payload_too_large, "record too large\n");
    co_return;
  }
  if (ec) {
    // A client that left, timed out or was cut off gets no answer; other read errors get a 400.
    if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::operation_aborted)
      co_await reply(http::status::bad_request, "bad request\n");
    co_return;
  }
  auto req = parser.release();
  if (websocket::is_upgrade(req)) {
    if (!p2p::relay::is_relay_target(req.target())) {
      co_await reply(http::status::not_found, "not found\n");
      co_return;
    }
    std::string_view refusal;
    {
      std::lock_guard lock(mutex);
      if (closing || relay_conns >= options.max_sessions) {
        refusal = "too many sessions";
      } else if (capped(c->from, &Use::sessions, options.per_address)) {
        refusal = "too many sessions from this address";
      } else {
        // The slot is taken before authentication, so clients that are still proving themselves
        // count against the limits too.
        ++relay_conns;
        ++use[c->from].sessions;
        no_longer_pending(*c);
      }
    }
    if (!refusal.empty()) {
      refused(c->from, refusal);
      co_await reply(http::status::service_unavailable, std::string(refusal) + "\n");
      co_return;
    }
    // Returns the slot on every way out of this block, an exception included. The destructor locks
    // the mutex, so it must not run while the lock is held.
    struct Release {
      State* s;
      asio::ip::address from;
      ~Release() {
        std::lock_guard lock(s->mutex);
        --s->relay_conns;
        s->release(from, &Use::sessions);
      }
    } release{this, c->from};
    co_await session(c, req, buffer);
    co_return;
  }
  auto res = records_request(req, c->from);
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, kTuple);
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) co_await stream.async_shutdown(kTuple);
}

template <class Stream>
Task<void> RelayServer::State::session(std::shared_ptr<Conn<Stream>> c, const http::request<http::string_body>& req,
                                       beast::flat_buffer& buffer) {
  using p2p::relay::ReadEnd;
  auto& stream = c->stream;
  auto& ch = c->ch;
  auto upgrade = p2p::relay::upgrade_response(req);
  if (!upgrade) {
    http::response<http::string_body> res{http::status::bad_request, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = "not a WebSocket upgrade\n";
    res.prepare_payload();
    co_await http::async_write(stream, res, kTuple);
    co_return;
  }
  if (std::get<0>(co_await http::async_write(stream, *upgrade, kTuple))) co_return;
  // The client may have sent frames right behind its upgrade request. Those bytes are already in
  // `buffer`, and without this the channel would start in the middle of the stream.
  ch.preload(view(buffer));
  p2p::relay::ChallengeMsg challenge{p2p::relay::kProtocolVersion, {}};
  // Fresh for each session, so a signature given for an earlier challenge does not verify here.
  random_bytes(challenge.challenge);
  if (!co_await ch.send(p2p::relay::encode(p2p::relay::ServerMsg{challenge}))) co_return;

  auto first = co_await ch.next();
  if (first.end != ReadEnd::None) {
    fault(*c, first.end == ReadEnd::TooLarge ? "message too large" : "no authentication");
    co_return;
  }
  auto hello = p2p::relay::read_client_message(first.message);
  const auto* auth = hello ? std::get_if<p2p::relay::AuthMsg>(&*hello) : nullptr;
  if (!auth) {
    fault(*c, "not an authentication message");
    co_return;
  }
  auto node = p2p::NodeId::from_bytes(auth->node);
  // The signature also covers the Host header, so one made for another host name fails. It is
  // lowercased because host names ignore case, and both sides must sign the same bytes.
  auto signed_part = p2p::relay::auth_message(challenge.challenge, lower(req[http::field::host]));
  if (!node || !ed25519_verify(node->span(), signed_part, auth->sig)) {
    fault(*c, "authentication does not verify");
    co_return;
  }
  Key key = node->bytes();
  // From here on `watch_idle` decides when a silent session ends, counting from the moment of
  // authentication.
  beast::get_lowest_layer(stream).expires_never();
  c->heard = Clock::now();

  std::shared_ptr<Peer> replaced;
  {
    std::lock_guard lock(mutex);
    if (closing) co_return;
    auto& slot = sessions[key];
    // The swap is atomic under the lock, so packets go to the new session at once. The old one is
    // shut afterwards and cleans up on its own loop.
    replaced = std::exchange(slot, c);
  }
  ++sessions_total;
  if (replaced) replaced->shut();
  log::debug(kLog, "session of node {} open", node->hex());
  // Stays at this value when the reply below fails or the session ends during throttling; both
  // close the socket at once.
  ReadEnd end = ReadEnd::Socket;
  // Sent directly, before the writer exists, so two writes never overlap on the stream. Packets
  // that others push from the moment of registration wait in the queue, and so cannot overtake
  // this message.
  if (co_await ch.send(p2p::relay::encode(p2p::relay::ServerMsg{p2p::relay::AuthOkMsg{}}))) {
    c->writing = true;
    asio::co_spawn(stream.get_executor(), writer(c), [c](std::exception_ptr) {
      c->writing = false;
      c->writer_done.cancel();
    });
    asio::co_spawn(stream.get_executor(), watch_idle(c), asio::detached);
    // Starts with one second's worth of credit, which is also the most that can be saved up.
    c->tokens = static_cast<double>(options.rate);
    c->refilled = Clock::now();
    const double rate = static_cast<double>(options.rate);
    while (true) {
      auto in = co_await ch.next();
      if (in.end != ReadEnd::None) {
        end = in.end;
        if (end == ReadEnd::TooLarge) fault(*c, "message too large");
        if (end == ReadEnd::BadFrame || end == ReadEnd::NotBinary) fault(*c, "unknown message");
        break;
      }
      auto message = p2p::relay::read_client_message(in.message);
      const auto* send = message ? std::get_if<p2p::relay::SendMsg>(&*message) : nullptr;
      if (!send) {
        fault(*c, "unknown message");
        end = ReadEnd::BadFrame;
        break;
      }
      // Sending faster than the rate waits: the sender's TCP window fills.
      // (Messages of one read share its time.)
      auto now = c->heard;
      // `heard` can be older than `refilled` after a throttle wait; without this test the elapsed
      // time would be negative and take credit away.
      if (now > c->refilled) {
        c->tokens = std::min(rate, c->tokens + rate * std::chrono::duration<double>(now - c->refilled).count());
        c->refilled = now;
      }
      c->tokens -= static_cast<double>(in.message.size());
      // At a rate of 1000 with 1000 tokens, a message of 1500 bytes leaves -500 and waits half a
      // second. It is then forwarded, not dropped. Tokens restart at 0 and `refilled` moves to
      // now, so the time spent waiting is not credited a second time.
      if (c->tokens < 0) {
        c->throttle.expires_after(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-c->tokens / rate)));
        co_await c->throttle.async_wait(kTuple);
        if (c->ended()) break;
        c->tokens = 0;
        c->refilled = Clock::now();
      }
      const Key& dst = send->dst;
      std::shared_ptr<Peer> target;
      {
        // Copying the pointer keeps the target alive after the lock is released. If its session
        // ends meanwhile, the push fails and the packet counts as dropped.
        std::lock_guard lock(mutex);
        auto it = sessions.find(dst);
        if (it != sessions.end()) target = it->second;
      }
      if (target) {
        if (target->push(p2p::relay::encode(p2p::relay::ServerMsg{p2p::relay::DeliverMsg{key, send->packet}}))) {
          ++forwarded;
          forwarded_bytes += send->packet.size();
        } else {
          ++dropped;
        }
        continue;
      }
      ++dropped;
      auto& told = c->told;
      auto seen = told.find(dst);
      // Limits the notice to one per second and destination: told at 10.0, silent at 10.4, told
      // again at 11.0. Clearing the full table bounds its memory at the price of an occasional
      // early repeat.
      if (seen != told.end() && now - seen->second < std::chrono::seconds(1)) continue;
      if (told.size() >= kNoSessionMemory) told.clear();
      told[dst] = now;
      c->push(p2p::relay::encode(p2p::relay::ServerMsg{p2p::relay::NoSessionMsg{dst}}));
    }
  }
  {
    std::lock_guard lock(mutex);
    auto it = sessions.find(key);
    // A newer session of the same node may hold the slot by now, and it must not be removed by the
    // one it replaced.
    if (it != sessions.end() && it->second == c) sessions.erase(it);
  }
  // The queue is ended before the writer is woken, so that the writer sees the end instead of
  // going back to sleep.
  c->end();
  c->wake.cancel();
  if (end == ReadEnd::Closed) {
    // The writer sends the answer to a close frame; the socket closes within a second anyway.
    c->idle.expires_after(std::chrono::seconds(1));
    c->idle.async_wait([c](boost::system::error_code) { c->close_socket(); });
  } else {
    c->close_socket();
    c->idle.cancel();
  }
  while (c->writing) co_await c->writer_done.async_wait(kTuple);
  log::debug(kLog, "session of node {} closed", node->hex());
}

template <class Stream>
Task<void> RelayServer::State::writer(std::shared_ptr<Conn<Stream>> c) {
  auto next_ping = Clock::now() + options.ping;
  std::vector<p2p::relay::Message> batch;
  while (true) {
    batch.clear();
    // Once the session has ended, queued packets are left behind and only waiting control frames
    // still go out.
    bool taken = !c->ended() && c->queue.take(batch, p2p::relay::kBatchBytes);
    // Checked on each round, so a steady flow of packets does not put off the ping.
    if (Clock::now() >= next_ping) {
      c->ch.ping();
      next_ping = Clock::now() + options.ping;
    }
    if (taken || c->ch.control_waiting()) {
      // The batch is empty when only control frames are waiting.
      if (!co_await c->ch.write(batch)) break;
      continue;
    }
    if (c->ended()) break;
    // Sleeps until the next ping is due, unless a cancel of `wake` reports new work earlier.
    c->wake.expires_at(next_ping);
    co_await c->wake.async_wait(kTuple);
  }
  // Reached after a failed write or the end of the session. Closing the socket also makes a reader
  // still waiting in `session` stop.
  c->end();
  c->close_socket();
}

// Closes the session when nothing came in for `idle`, also while a write waits on a full socket.
template <class Stream>
Task<void> RelayServer::State::watch_idle(std::shared_ptr<Conn<Stream>> c) {
  while (!c->ended()) {
    // The timer is not moved on each read. With 30 seconds allowed and bytes last heard at 100, it
    // fires at 130; if more came at 120, it then sleeps on until 150.
    auto due = c->heard + options.idle;
    if (Clock::now() >= due) {
      // Bytes not read yet (the loop ran late, or the rate holds the reader) count as heard.
      boost::system::error_code ec;
      if (beast::get_lowest_layer(c->stream).socket().available(ec) > 0) {
        c->heard = Clock::now();
        continue;
      }
      log::debug(kLog, "session closed: idle");
      // Closing the socket fails the pending read and any stuck write; `session` does the rest of
      // the cleanup.
      c->close_socket();
      break;
    }
    c->idle.expires_at(due);
    co_await c->idle.async_wait(kTuple);
  }
}

// Contains no await, so it may hold the mutex while it works on the store. The caller sets the
// connection and length headers.
http::response<http::string_body> RelayServer::State::records_request(const http::request<http::string_body>& req,
                                                                      const asio::ip::address& from) {
  auto answer = [&](http::status status, std::string body, bool json = false) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, json ? "application/json" : "text/plain");
    res.body() = std::move(body);
    return res;
  };
  auto node = p2p::relay::record_node_of(req.target());
  if (!node) return answer(http::status::not_found, "not found\n");
  Key key = node->bytes();
  auto now = Clock::now();
  if (req.method() == http::verb::get) {
    std::lock_guard lock(mutex);
    auto it = records.find(key);
    if (it == records.end()) return answer(http::status::not_found, "no record\n");
    // No timer removes expired records. They go when read, when replaced, or when a full store is
    // swept.
    if (it->second.expires <= now) {
      erase_record(it);
      return answer(http::status::not_found, "no record\n");
    }
    return answer(http::status::ok, it->second.json, true);
  }
  if (req.method() != http::verb::put) return answer(http::status::method_not_allowed, "method not allowed\n");
  std::string why;
  auto record = p2p::relay::read_record(req.body(), why);
  if (!record) return answer(http::status::bad_request, why + "\n");
  if (record->node != *node) return answer(http::status::bad_request, "record is for another node\n");
  // Any signed 64-bit time may come: compared without overflowing.
  const std::int64_t wall = now_ms();
  const std::int64_t skew = options.record_skew.count();
  // Both bounds are accepted: at a wall time of 1000000 and a skew of 60000, times from 940000 to
  // 1060000 pass. Subtracting `ts` instead could overflow for extreme values.
  if (record->ts < wall - skew || record->ts > wall + skew)
    return answer(http::status::bad_request, "record time is too far from now\n");
  std::string_view refusal;
  {
    std::lock_guard lock(mutex);
    auto it = records.find(key);
    if (it != records.end() && it->second.expires <= now) {
      erase_record(it);
      it = records.end();
    }
    // The new time must be strictly later, so sending an old or identical record again cannot
    // replace the stored one.
    if (it != records.end() && it->second.ts >= record->ts)
      return answer(http::status::conflict, "a record as new or newer is stored\n");
    // An address updating its own record needs no further slot, so it can do so even at its cap.
    // Replacing a record stored from another address takes one over and is counted.
    const bool takes_one = it == records.end() || it->second.owner != from;
    if (takes_one && capped(from, &Use::records, options.per_address)) {
      refusal = "too many records from this address";
    } else if (it == records.end() && records.size() >= options.max_records) {
      for (auto r = records.begin(); r != records.end();) {
        // The successor is taken first because erasing invalidates the current iterator.
        auto next = std::next(r);
        if (r->second.expires <= now) erase_record(r);
        r = next;
      }
      if (records.size() >= options.max_records) refusal = "record store full";
    }
    if (refusal.empty()) {
      // Moves the count to the new owner. For the same owner it nets out: 3 goes to 2 and back to
      // 3.
      if (it != records.end()) release(it->second.owner, &Use::records);
      ++use[from].records;
      records[key] = Stored{p2p::relay::record_json(*record), record->ts, now + options.record_ttl, from};
    }
  }
  if (refusal.empty()) return answer(http::status::no_content, "");
  refused(from, refusal);
  return answer(http::status::service_unavailable, std::string(refusal) + "\n");
}

Task<void> RelayServer::State::close() {
  auto self = shared_from_this();
  if (closing) co_return;
  std::vector<std::shared_ptr<Peer>> all;
  {
    // Done under one lock, so a connection that later tests `closing` there is refused a session.
    std::lock_guard lock(mutex);
    closing = true;
    all.assign(conns.begin(), conns.end());
  }
  boost::system::error_code ec;
  acceptor.close(ec);
  report.cancel();
  for (auto& c : all) c->shut();
  asio::steady_timer wait(strand);
  // Gives connections up to 200 waits of 10 ms, about two seconds, to finish. Any left after that
  // are cleared by the destructor.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex);
      if (conns.empty()) break;
    }
    wait.expires_after(Ms(10));
    co_await wait.async_wait(kTuple);
  }
}

RelayServer::RelayServer(RelayServerOptions options) {
  std::vector<asio::any_io_executor> executors;
  // A thread count of 0 still gives one loop. The hint of 1 tells Asio that a single thread runs
  // each context.
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(loops_.back()->get_executor());
  }
  state_ = std::make_shared<State>(std::move(executors), std::move(options));
  // Binding comes before any thread starts, so a failure here throws with nothing to join. The
  // coroutines spawned below wait until the first loop runs.
  state_->bind();
  asio::co_spawn(state_->strand, state_->accept_loop(), asio::detached);
  asio::co_spawn(state_->strand, state_->report_loop(), asio::detached);
  for (auto& loop : loops_) {
    threads_.emplace_back([io = loop.get()] {
      // Keeps `run` from returning while a loop has no connections; it returns when the destructor
      // stops the loop.
      auto work = asio::make_work_guard(*io);
      io->run();
    });
  }
}

RelayServer::~RelayServer() {
  // Must come first: `stop` waits for work on the loops, so they have to be running still.
  stop();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
  // Connections that did not end in time go before the loops their sockets belong to; what a
  // loop still holds goes with it, the accepting loop last.
  {
    std::lock_guard lock(state_->mutex);
    state_->sessions.clear();
    state_->conns.clear();
  }
  state_.reset();
  while (!loops_.empty()) loops_.pop_back();
}

// Set once during construction, so it is read without the lock.
boost::asio::ip::tcp::endpoint RelayServer::local_endpoint() const { return state_->local; }

std::string RelayServer::url() const {
  return fmt::format("{}://{}/", state_->tls ? "https" : "http", endpoint_text(state_->local));
}

RelayStats RelayServer::stats() const {
  RelayStats s;
  {
    std::lock_guard lock(state_->mutex);
    s.sessions = state_->sessions.size();
    s.records = state_->records.size();
  }
  // The atomics are read one by one, so under load the numbers need not belong to the same
  // instant.
  s.sessions_total = state_->sessions_total;
  s.forwarded = state_->forwarded;
  s.dropped = state_->dropped;
  s.closed_faults = state_->faults;
  return s;
}

// Blocks until `close` has finished on the strand. Calling it from the thread of the accepting
// loop would wait for itself. A second call, such as the destructor's, finds `closing` set and
// returns at once.
void RelayServer::stop() { asio::co_spawn(state_->strand, state_->close(), asio::use_future).get(); }

}  // namespace spindlecrest::relay_server
