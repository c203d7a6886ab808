/*
 * Keeps one authenticated WebSocket session to a relay and carries datagrams over it under made-up
 * IPv6 addresses. `want()` starts `run()`, which repeats `session()` with growing pauses; that
 * connects, then `talk()` upgrades, authenticates and reads while `writer()` drains the queue and
 * `watch_idle()` closes a silent socket. Timers, socket and session state belong to the strand, so
 * outside calls post to it. The node and slot maps and the callbacks are guarded by `mutex_`
 * instead.
 */
#include "p2p/relay/link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstring>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "p2p/relay/channel.hpp"
#include "p2p/relay/transport.hpp"
#include "p2p/relay/upgrade.hpp"

namespace spindlecrest::p2p::relay {

namespace {

// Errors come back as values instead of exceptions, so each step can name itself when it fails,
// and a cancelled timer is just a wake-up.
const auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kIdSize = 32;
using Clock = std::chrono::steady_clock;

// `owns()` requires this port too, so it is part of what marks an address as synthetic.
constexpr std::uint16_t kPort = 1;
constexpr std::string_view kNotConnected = "the device isn't connected to the relay";

}  // namespace

RelayLink::RelayLink(asio::any_io_executor executor, LinkSettings settings, StateFn on_state)
    : settings_(std::move(settings)),
      on_state_(std::move(on_state)),
      strand_(asio::make_strand(executor)),
      backoff_(strand_),
      wake_(strand_),
      idle_timer_(strand_),
      queue_(settings_.queue) {}

RelayLink::~RelayLink() = default;

void RelayLink::want() {
  // The exchange lets one caller through even when several threads call at once, so there is a
  // single `run()`.
  if (stopped_ || wanted_.exchange(true)) return;
  asio::co_spawn(strand_, run(), [self = shared_from_this()](std::exception_ptr) {});
}

void RelayLink::stop() {
  // The flag is set before the wake-ups are posted, so a loop woken by them sees it and ends.
  // Closing the socket fails whatever read or write is pending.
  stopped_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->backoff_.cancel();
    self->wake_.cancel();
    if (self->close_socket_) self->close_socket_();
  });
}

Task<void> RelayLink::run() {
  auto self = shared_from_this();
  // With the default settings the pauses between failed attempts are 1, 2, 4, 8, 16 and then 30
  // seconds.
  Ms backoff = settings_.reconnect_min;
  while (!stopped_) {
    bool was_connected = false;
    try {
      co_await session();
    } catch (const AppError& e) {
      log::debug(log::kLibP2p, "{}", log::safe(e.text()));
    } catch (const std::exception& e) {
      log::debug(log::kLibP2p, "relay {}: {}", log::safe(url()), log::safe(e.what()));
    }
    // Reads and clears the flag in one step. The old value tells a session that got through
    // authentication from an attempt that failed earlier; only the former resets the pause.
    was_connected = connected_.exchange(false);
    if (on_state_) on_state_(false);
    if (stopped_) break;
    if (was_connected) backoff = settings_.reconnect_min;
    backoff_.expires_after(backoff);
    co_await backoff_.async_wait(kTuple);
    backoff = std::min(backoff * 2, settings_.reconnect_max);
  }
}

Task<void> RelayLink::session() {
  auto tcp = co_await connect_tcp(settings_.url, settings_.connect_timeout);
  if (stopped_) co_return;
  if (!settings_.url.tls) {
    co_await talk(tcp);
    co_return;
  }
  auto ctx = client_tls_context(settings_.trust_file);
  TlsStream tls(std::move(tcp), ctx);
  expect_host(tls, settings_.url);
  // Lets `stop()` break off a hanging handshake. It refers to the local `tls`, so it must be
  // cleared on each way out of this function.
  close_socket_ = [&tls] {
    boost::system::error_code ec;
    beast::get_lowest_layer(tls).socket().close(ec);
  };
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (ec) {
    close_socket_ = nullptr;
    throw_step(settings_.url, "TLS handshake failed", ec);
  }
  try {
    co_await talk(tls);
  } catch (...) {
    close_socket_ = nullptr;
    throw;
  }
  close_socket_ = nullptr;
}

template <class Stream>
Task<void> RelayLink::talk(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  close_socket_ = [&lowest] {
    boost::system::error_code ec;
    lowest.socket().close(ec);
  };
  bytes_in_ = [&lowest] {
    boost::system::error_code ec;
    return lowest.socket().available(ec);
  };
  // Both callbacks refer to the caller's stream. The destructor clears them on a throw as well as
  // on a return, so nothing on the strand can call them after the stream is gone.
  struct Forget {
    RelayLink& link;
    ~Forget() {
      link.close_socket_ = nullptr;
      link.bytes_in_ = nullptr;
    }
  } forget{*this};
  const auto& url = settings_.url;
  auto key = websocket_key();
  auto [wec, wn] =
      co_await http::async_write(stream, upgrade_request(url.authority, url.target("v1/relay"), key), kTuple);
  if (wec) throw_step(url, "WebSocket upgrade failed", wec);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(8192);
  auto [hec, hn] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (hec) throw_step(url, "WebSocket upgrade failed", hec);
  if (auto why = upgrade_refusal(parser.get(), key))
    throw AppError::net(fmt::format("relay {}: WebSocket upgrade failed: {}", url.text, *why));
  Channel<Stream> ch(stream, Side::Client, kMaxMessage, heard_, [this] { wake_.cancel(); });
  // The HTTP read may have taken in the first frames together with the upgrade answer. Without
  // this they would be lost and the challenge never seen.
  ch.preload({static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()});

  auto challenge_in = co_await ch.next();
  if (challenge_in.end != ReadEnd::None) throw AppError::net(fmt::format("relay {}: no challenge", url.text));
  auto first = read_server_message(challenge_in.message);
  const auto* challenge = first ? std::get_if<ChallengeMsg>(&*first) : nullptr;
  if (!challenge) throw AppError::net(fmt::format("relay {}: not a relay challenge", url.text));
  if (challenge->version != kProtocolVersion)
    throw AppError::net(fmt::format("relay {}: the relay speaks protocol version {}", url.text, challenge->version));
  // The signed text covers the authority as well as the challenge, so a signature made for one
  // relay does not fit another name.
  auto sig = ed25519_sign(settings_.key.seed(), auth_message(challenge->challenge, url.authority));
  if (!co_await ch.send(encode(ClientMsg{AuthMsg{settings_.key.public_key().bytes(), sig}})))
    throw AppError::net(fmt::format("relay {}: could not authenticate", url.text));
  auto ok_in = co_await ch.next();
  auto confirmed = ok_in.end == ReadEnd::None ? read_server_message(ok_in.message) : std::nullopt;
  if (!confirmed || !std::holds_alternative<AuthOkMsg>(*confirmed))
    throw AppError::net(fmt::format("relay {}: authentication not confirmed", url.text));
  // From here the session has no fixed deadline; `watch_idle()` takes over from the connect
  // timeout.
  lowest.expires_never();
  // Set before the watcher starts, so that its first deadline counts from now.
  heard_ = Clock::now();
  set_connected(true);
  asio::co_spawn(strand_, watch_idle(++session_), asio::detached);

  // Never expires by itself: cancelling it is the signal that the writer ended. It is shared
  // because the completion handler uses it too.
  auto writer_done = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  bool writer_running = true;
  bool reading = true;
  // The writer keeps references to `ch` and `reading`, which live in this frame, so this function
  // must not return before the writer has finished.
  asio::co_spawn(strand_, writer(ch, reading, writer_done), [&writer_running, writer_done](std::exception_ptr) {
    writer_running = false;
    writer_done->cancel();
  });
  ReadEnd end = ReadEnd::Socket;
  while (!stopped_) {
    auto in = co_await ch.next();
    if (in.end != ReadEnd::None) {
      end = in.end;
      break;
    }
    auto message = read_server_message(in.message);
    if (const auto* d = message ? std::get_if<DeliverMsg>(&*message) : nullptr) {
      hand_in(d->src, d->packet);
    } else if (const auto* none = message ? std::get_if<NoSessionMsg>(&*message) : nullptr) {
      notice(none->node);
    } else {
      log::debug(log::kLibP2p, "relay {}: unknown message, closing", log::safe(url.text));
      break;
    }
  }
  reading = false;
  // The writer answers a close frame (within a second); otherwise the session ends at once.
  asio::steady_timer grace(strand_);
  if (end == ReadEnd::Closed) {
    grace.expires_after(std::chrono::seconds(1));
    // Cancelling the timer also runs this handler, with an error set; only a real expiry closes
    // the socket.
    grace.async_wait([&lowest](boost::system::error_code ec) {
      if (!ec) lowest.socket().close(ec);
    });
  } else {
    boost::system::error_code ignored;
    lowest.socket().close(ignored);
  }
  // `reading` is already false here, so a sleeping writer wakes, finds nothing left to write and
  // leaves.
  wake_.cancel();
  // The number changes before the timer is cancelled, so the old watcher wakes, sees that its
  // session is over and ends.
  ++session_;
  idle_timer_.cancel();
  // The writer uses the stream: wait for it before the stream goes.
  while (writer_running) co_await writer_done->async_wait(kTuple);
  grace.cancel();
  boost::system::error_code ignored;
  lowest.socket().close(ignored);
}

// Sends what is queued, or waiting control frames with an empty batch, and sleeps when there is
// neither. `reading` is looked at only when nothing is left to send, so the answer to a close
// still goes out.
template <class Channel>
Task<void> RelayLink::writer(Channel& ch, const bool& reading, std::shared_ptr<asio::steady_timer> done) {
  std::vector<Message> batch;
  while (!stopped_) {
    batch.clear();
    bool taken = queue_.take(batch, kBatchBytes);
    if (taken || ch.control_waiting()) {
      if (!co_await ch.write(batch)) break;
      continue;
    }
    if (!reading) break;
    // Nothing suspends between the empty `take()` and this wait, so a wake posted to the strand
    // cannot slip in between and be lost.
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kTuple);
  }
  queue_.writer_gone();
  done->cancel();
}

// Closes the session when nothing came in for `idle`, also while a write waits on a full socket.
Task<void> RelayLink::watch_idle(std::uint64_t session) {
  auto self = shared_from_this();
  while (session == session_ && !stopped_) {
    // The deadline is worked out again after each sleep, as `heard_` may have moved. With 60
    // seconds of idle time and bytes heard at 0 and 45, the watcher wakes at 60 and sleeps on
    // until 105.
    auto due = heard_ + settings_.idle;
    if (Clock::now() >= due) {
      // Bytes not read yet (this thread ran late) count as heard.
      if (bytes_in_ && bytes_in_() > 0) {
        heard_ = Clock::now();
        continue;
      }
      log::debug(log::kLibP2p, "relay {}: nothing heard for {} ms", url(), settings_.idle.count());
      // The pending read then fails, `talk()` ends and `run()` connects again.
      if (close_socket_) close_socket_();
      break;
    }
    idle_timer_.expires_at(due);
    co_await idle_timer_.async_wait(kTuple);
  }
}

void RelayLink::set_connected(bool connected) {
  connected_ = connected;
  if (on_state_) on_state_(connected);
}

// Bytes 8 and 9 hold the relay's index and the last six the low 48 bits of the slot, both high
// byte first. Index 0x0102 and slot 5 give 100::102:0:0:5.
UdpAddr RelayLink::slot_address(std::uint64_t slot) const {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;
  b[8] = static_cast<std::uint8_t>(settings_.index >> 8);
  b[9] = static_cast<std::uint8_t>(settings_.index);
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(15 - i)] = static_cast<std::uint8_t>(slot >> (8 * i));
  return {asio::ip::address_v6(b), kPort};
}

// Checks only the form of the address and the relay index, not that the slot is still in use;
// `node_at()` does that.
bool RelayLink::owns(const UdpAddr& address) const {
  if (!address.address().is_v6() || address.port() != kPort) return false;
  auto b = address.address().to_v6().to_bytes();
  static constexpr std::array<std::uint8_t, 8> kPrefix{0x01, 0, 0, 0, 0, 0, 0, 0};
  return std::equal(kPrefix.begin(), kPrefix.end(), b.begin()) &&
         b[8] == static_cast<std::uint8_t>(settings_.index >> 8) && b[9] == static_cast<std::uint8_t>(settings_.index);
}

// Slot 0 is never given to a node, because `next_slot_` starts at 1.
UdpAddr RelayLink::local_address() const { return slot_address(0); }

UdpAddr RelayLink::address_for(const NodeId& node) {
  std::lock_guard lock(mutex_);
  auto found = slot_of_.find(node);
  if (found != slot_of_.end()) {
    slots_[found->second].used = ++uses_;
    return slot_address(found->second);
  }
  // Finding the oldest entry scans all slots, but only when a new node meets a full table. The
  // three maps must change together, here and below.
  if (slots_.size() >= settings_.max_nodes) {
    // The least recently used node gives its slot up.
    auto oldest = std::min_element(slots_.begin(), slots_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    slot_of_.erase(oldest->second.node);
    slot_by_bytes_.erase(oldest->second.node.bytes());
    slots_.erase(oldest);
  }
  // Numbers are not reused, so an old address of an evicted node finds no slot instead of reaching
  // whichever node came later.
  auto slot = next_slot_++;
  slot_of_[node] = slot;
  slot_by_bytes_[node.bytes()] = slot;
  slots_[slot] = Slot{node, ++uses_};
  return slot_address(slot);
}

std::optional<NodeId> RelayLink::node_at(const UdpAddr& address) {
  if (!owns(address)) return std::nullopt;
  auto b = address.address().to_v6().to_bytes();
  std::uint64_t slot = 0;
  for (std::size_t i = 10; i < 16; ++i) slot = (slot << 8) | b[i];
  std::lock_guard lock(mutex_);
  auto it = slots_.find(slot);
  if (it == slots_.end()) return std::nullopt;
  // Sending to a node counts as use, which keeps its slot from being the next to go.
  it->second.used = ++uses_;
  return it->second.node;
}

void RelayLink::send(const UdpAddr& to, std::vector<std::uint8_t> datagram) {
  auto node = node_at(to);
  // The message has to hold the 32-byte node id and one more byte beside the datagram. What
  // doesn't fit, or has no node, is dropped silently, as a datagram path may do.
  if (!node || datagram.size() + 1 + kIdSize > kMaxMessage) return;
  auto pushed = queue_.push(encode(ClientMsg{SendMsg{node->bytes(), datagram}}));
  // `send()` may run on another thread while `wake_` belongs to the strand, so the cancel is
  // posted there.
  if (pushed == SendQueue::Pushed::WakeWriter)
    asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

void RelayLink::hand_in(const NodeId::Bytes& src, std::span<const std::uint8_t> packet) {
  std::optional<UdpAddr> from;
  Receiver receiver;
  {
    // The callback is copied under the lock and called after it is released. It can then call back
    // into the link, for example `send()`, which takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    receiver = receiver_;
    if (!receiver) return;
    // Known senders skip the point check.
    auto known = slot_by_bytes_.find(src);
    if (known != slot_by_bytes_.end()) {
      slots_[known->second].used = ++uses_;
      from = slot_address(known->second);
    }
  }
  if (!from) {
    auto node = NodeId::from_bytes(src);
    if (!node) return;
    // `address_for()` takes the lock itself, so it must be called outside the block above. This is
    // where a sender not seen before gets its slot.
    from = address_for(*node);
  }
  receiver(*from, std::vector<std::uint8_t>(packet.begin(), packet.end()));
}

void RelayLink::notice(const NodeId::Bytes& node) {
  std::optional<UdpAddr> address;
  Unreachable unreachable;
  {
    std::lock_guard lock(mutex_);
    auto it = slot_by_bytes_.find(node);
    // A node without a slot has no address a caller could know, so there is nothing to report and
    // none is made up.
    if (it != slot_by_bytes_.end()) address = slot_address(it->second);
    unreachable = unreachable_;
  }
  if (address && unreachable) unreachable(*address, std::string(kNotConnected));
}

void RelayLink::attach(Receiver receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = std::move(receiver);
}

void RelayLink::detach() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
  unreachable_ = nullptr;
}

void RelayLink::on_unreachable(Unreachable unreachable) {
  std::lock_guard lock(mutex_);
  unreachable_ = std::move(unreachable);
}

}  // namespace spindlecrest::p2p::relay
