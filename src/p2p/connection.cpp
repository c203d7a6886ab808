/*
 * Gives callers on other threads coroutine handles for a QUIC connection and its streams. The
 * handles' operations hop to the connection's strand, where the *_impl coroutines test the shared
 * state, wait on the connection's events timer and test again. Calls that return nothing to await
 * are posted to the same strand and take effect later. A stream handle holds the QuicConn itself,
 * not the Owner whose destructor closes the connection.
 */
#include "p2p/connection.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/app_error.hpp"
#include "p2p/quic_conn.hpp"

namespace spindlecrest::p2p {

namespace {

// Cancelling the timer is a wake-up, and it completes the wait with an error code; that is
// swallowed here so waking does not throw. It says nothing of what changed, so callers loop and
// test their condition again.
Task<void> wait_on(asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The tasks passed here take their shared_ptrs by value, so connection and stream outlive a handle
// released during a wait.
template <class T>
Task<T> on_strand(QuicConn& conn, Task<T> task) {
  co_return co_await run_on(conn.strand(), std::move(task));
}

// Why a write cannot go on, or nothing.
std::optional<AppError> write_error(const QuicConn& c, const StreamState& s) {
  // Tested first, so the peer's own code is reported even when the connection has ended since.
  if (s.stop_code) return AppError::net(fmt::format("sending stopped by peer: error {}", *s.stop_code));
  if (c.ended()) return AppError::net("connection lost");
  if (s.write_shut || s.closed) return AppError::net("closed stream");
  return std::nullopt;
}

// Returns once the bytes are sent, not acknowledged; delivered() waits for that. `data` is only a
// view, so the caller keeps the bytes alive until this completes.
Task<void> write_impl(std::shared_ptr<QuicConn> c, std::shared_ptr<StreamState> s, ByteView data) {
  if (auto e = write_error(*c, *s)) throw *e;
  if (s->fin_queued) throw AppError::net("closed stream");
  // The stream takes the bytes a few slices ahead of the transport.
  std::size_t taken = 0;
  while (true) {
    // May take only part: of 10 bytes, 6 now and the last 4 after a wake-up.
    taken += c->queue_data(*s, data.subspan(taken));
    // Tested before the errors, so a write whose bytes have all gone out succeeds even if the
    // connection ended meanwhile.
    if (taken == data.size() && s->sent >= s->queued) co_return;
    if (auto e = write_error(*c, *s)) throw *e;
    co_await wait_on(c->events());
  }
}

Task<void> finish_impl(std::shared_ptr<QuicConn> c, std::shared_ptr<StreamState> s) {
  // Finishing twice is harmless; the end is queued once.
  if (s->fin_queued) co_return;
  if (auto e = write_error(*c, *s)) throw AppError::net("closed stream");
  c->queue_fin(*s);
}

Task<void> delivered_impl(std::shared_ptr<QuicConn> c, std::shared_ptr<StreamState> s) {
  // Needs finish() first: without a sent end this waits until the stream or connection fails.
  while (!(s->fin_sent && s->acked >= s->queued)) {
    if (auto e = write_error(*c, *s)) throw *e;
    co_await wait_on(c->events());
  }
}

Task<std::vector<std::uint8_t>> read_impl(std::shared_ptr<QuicConn> c, std::shared_ptr<StreamState> s,
                                          std::size_t limit) {
  if (s->read_shut) throw AppError::net("closed stream");
  s->read_limit = limit;
  // The bytes pile up in the stream's own buffer; the peer gets credit for them as they are seen.
  while (true) {
    std::size_t have = s->received.size();
    // Exactly `limit` bytes are allowed: with a limit of 100, the 101st byte ends the read, even
    // if the stream's end has arrived too.
    if (have > limit) {
      c->shutdown_read(*s, 0);
      throw AppError::net("stream too long");
    }
    if (have > s->credited) {
      // Credits only what is new: with 500 bytes held and 300 credited, 200 more. Without this a
      // long stream would stall once the peer's window was used up.
      c->consumed(*s, have - s->credited);
      s->credited = have;
    }
    // Comes before the reset and end checks, so a stream that arrived whole is returned even if
    // the connection is gone.
    if (s->fin_received) {
      // The buffer is moved out next, so a later read must throw rather than return an empty
      // result.
      s->read_shut = true;
      co_return std::move(s->received);
    }
    if (s->reset_code) throw AppError::net(fmt::format("stream reset by peer: error {}", *s->reset_code));
    if (c->ended()) throw AppError::net(c->end().text);
    if (s->closed) throw AppError::net("closed stream");
    co_await wait_on(c->events());
  }
}

Task<BiStream> open_impl(std::shared_ptr<QuicConn> c) {
  while (true) {
    if (c->ended()) throw AppError::net(c->end().text);
    // Nothing comes back while no stream can be opened; the loop tries again after the next event.
    if (auto s = c->open_stream()) co_return BiStream{SendStream(c, *s), RecvStream(c, *s)};
    co_await wait_on(c->events());
  }
}

Task<BiStream> accept_impl(std::shared_ptr<QuicConn> c) {
  while (true) {
    // Streams already queued are handed out before the connection's end is reported, the reverse
    // of the order in open_impl.
    if (!c->incoming().empty()) {
      // A copy, since pop_front destroys the queue's own element.
      auto s = c->incoming().front();
      c->incoming().pop_front();
      co_return BiStream{SendStream(c, s), RecvStream(c, s)};
    }
    if (c->ended()) throw AppError::net(c->end().text);
    co_await wait_on(c->events());
  }
}

Task<ConnectionEnd> closed_impl(std::shared_ptr<QuicConn> c) {
  while (!c->ended()) co_await wait_on(c->events());
  co_return c->end();
}

Task<std::optional<ConnectionEnd>> ended_impl(std::shared_ptr<QuicConn> c) {
  if (!c->ended()) co_return std::nullopt;
  co_return c->end();
}

// Owns its label and context, so it depends on no caller's view once it runs on the strand.
Task<std::vector<std::uint8_t>> export_impl(std::shared_ptr<QuicConn> c, std::string label,
                                            std::vector<std::uint8_t> context, std::size_t length) {
  co_return c->export_key(label, context, length);
}

}  // namespace

// ---- SendStream

SendStream::SendStream(std::shared_ptr<QuicConn> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  // Without this test, assigning a stream to itself would release it.
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!conn_ || !state_) return;
  // The lambda holds its own references, as the handle's are dropped before it runs.
  asio::post(conn_->strand(), [c = conn_, s = state_] {
    // A finished stream is left to deliver what it has queued; one dropped unfinished is shut with
    // code 0.
    if (!s->fin_queued) c->shutdown_write(*s, 0);
  });
  conn_.reset();
  state_.reset();
}

// Unlike release(), this keeps the handle and applies to a finished stream as well.
void SendStream::reset(std::uint64_t code) {
  if (!conn_ || !state_) return;
  asio::post(conn_->strand(), [c = conn_, s = state_, code] { c->shutdown_write(*s, code); });
}

Task<void> SendStream::write_all(ByteView data) {
  // Null once the handle was moved from or released.
  if (!conn_) throw AppError::net("closed stream");
  co_await on_strand(*conn_, write_impl(conn_, state_, data));
}

Task<void> SendStream::finish() {
  if (!conn_) throw AppError::net("closed stream");
  co_await on_strand(*conn_, finish_impl(conn_, state_));
}

Task<void> SendStream::delivered() {
  if (!conn_) throw AppError::net("closed stream");
  co_await on_strand(*conn_, delivered_impl(conn_, state_));
}

// ---- RecvStream

RecvStream::RecvStream(std::shared_ptr<QuicConn> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!conn_ || !state_) return;
  // Posted even after a complete read, with no test of the stream's state here.
  asio::post(conn_->strand(), [c = conn_, s = state_] { c->shutdown_read(*s, 0); });
  conn_.reset();
  state_.reset();
}

void RecvStream::stop(std::uint64_t code) {
  if (!conn_ || !state_) return;
  asio::post(conn_->strand(), [c = conn_, s = state_, code] { c->shutdown_read(*s, code); });
}

Task<std::vector<std::uint8_t>> RecvStream::read_to_end(std::size_t limit) {
  if (!conn_) throw AppError::net("closed stream");
  co_return co_await on_strand(*conn_, read_impl(conn_, state_, limit));
}

// ---- Connection

struct Connection::Owner {
  std::shared_ptr<QuicConn> conn;
  explicit Owner(std::shared_ptr<QuicConn> c) : conn(std::move(c)) {}
  // Runs when the last reference to the Owner goes, even while stream handles remain, so those do
  // not hold the connection open. The captured pointer keeps the QuicConn alive until the close
  // has run.
  ~Owner() {
    asio::post(conn->strand(), [c = conn] {
      c->close(0, "");
      c->flush();
    });
  }
};

// The remote id is dereferenced at once, so the peer must be identified before a Connection is
// made.
Connection::Connection(std::shared_ptr<QuicConn> conn)
    : owner_(std::make_shared<Owner>(conn)), remote_(*conn->remote_id()), alpn_(conn->alpn()) {}

UdpAddr Connection::remote_address() const { return owner_->conn->remote(); }

bool Connection::direct() const { return owner_->conn->route().path == nullptr; }

Source Connection::source() const { return owner_->conn->source(); }

Task<BiStream> Connection::open_bi() { co_return co_await on_strand(*owner_->conn, open_impl(owner_->conn)); }

Task<BiStream> Connection::accept_bi() { co_return co_await on_strand(*owner_->conn, accept_impl(owner_->conn)); }

// Returns before the close has happened; await closed() to see it.
void Connection::close(std::uint64_t code, std::string reason) {
  asio::post(owner_->conn->strand(),
             [c = owner_->conn, code, reason = std::move(reason)]() mutable { c->close(code, std::move(reason)); });
}

void Connection::set_standing(Standing standing, std::string holder, bool own) {
  // Calls posted one after another from one thread run on the strand in that order, so the last
  // standing set wins.
  asio::post(owner_->conn->strand(), [c = owner_->conn, standing, holder = std::move(holder), own]() mutable {
    c->set_standing(standing, std::move(holder), own);
  });
}

void Connection::keep_for(std::chrono::milliseconds span, std::chrono::milliseconds yields_after) {
  asio::post(owner_->conn->strand(), [c = owner_->conn, span, yields_after] { c->keep_for(span, yields_after); });
}

void Connection::hold_keep(std::chrono::milliseconds span) {
  asio::post(owner_->conn->strand(), [c = owner_->conn, span] { c->hold_keep(span); });
}

void Connection::stop_keeping() {
  asio::post(owner_->conn->strand(), [c = owner_->conn] { c->stop_keeping(); });
}

Task<ConnectionEnd> Connection::closed() { co_return co_await on_strand(*owner_->conn, closed_impl(owner_->conn)); }

// Answers with the present state instead of waiting as closed() does.
Task<std::optional<ConnectionEnd>> Connection::ended() {
  co_return co_await on_strand(*owner_->conn, ended_impl(owner_->conn));
}

Task<std::vector<std::uint8_t>> Connection::export_keying_material(std::string_view label, ByteView context,
                                                                   std::size_t length) {
  co_return co_await on_strand(*owner_->conn,
                               export_impl(owner_->conn, std::string(label), {context.begin(), context.end()}, length));
}

}  // namespace spindlecrest::p2p
