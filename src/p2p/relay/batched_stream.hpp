// A stream layer under a relay session's WebSocket. Reads are served from one buffer filled by
// large reads, so a run of small messages costs one system call. Between `gather()` and
// `flush()` every write (messages and the WebSocket's own control frames, in their order) is
// collected and then sent in one write; otherwise writes go straight through.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "p2p/relay/send_queue.hpp"

namespace spindlecrest::p2p::relay {

template <class Next>
class BatchedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit BatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(ReadOp<Buffers>{*this, buffers},
                                                                                    token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(WriteOp<Buffers>{*this, buffers},
                                                                                    token, next_);
  }

  // Collects writes from now until `flush`.
  void gather() { gathering_ = true; }

  // Sends what was collected (and what is written meanwhile) in as few writes as it takes.
  Task<boost::system::error_code> flush() {
    gathering_ = false;
    flushing_ = true;
    boost::system::error_code ec;
    while (!ec && !out_.empty()) {
      sending_.swap(out_);
      auto [e, n] = co_await asio::async_write(next_, asio::buffer(sending_), asio::as_tuple(asio::use_awaitable));
      ec = e;
      sending_.clear();
    }
    out_.clear();
    flushing_ = false;
    co_return ec;
  }

 private:
  static constexpr std::size_t kReadBuffer = 16 * 1024;

  template <class Buffers>
  struct ReadOp {
    BatchedStream& s;
    Buffers buffers;
    enum { kStart, kCopy, kFilled } step = kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case kStart:
          if (s.pos_ < s.end_ || asio::buffer_size(buffers) == 0) {
            step = kCopy;
            asio::post(s.get_executor(), std::move(self));
            return;
          }
          step = kFilled;
          if (s.in_.empty()) s.in_.resize(kReadBuffer);
          s.next_.async_read_some(asio::buffer(s.in_), std::move(self));
          return;
        case kFilled:
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          s.pos_ = 0;
          s.end_ = n;
          [[fallthrough]];
        case kCopy: {
          auto got = asio::buffer_copy(buffers, asio::buffer(s.in_.data() + s.pos_, s.end_ - s.pos_));
          s.pos_ += got;
          self.complete({}, got);
        }
      }
    }
  };

  template <class Buffers>
  struct WriteOp {
    BatchedStream& s;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (started) {
        self.complete(ec, n);
        return;
      }
      started = true;
      if (!s.gathering_ && !s.flushing_) {
        s.next_.async_write_some(buffers, std::move(self));
        return;
      }
      std::size_t size = asio::buffer_size(buffers);
      std::size_t at = s.out_.size();
      s.out_.resize(at + size);
      asio::buffer_copy(asio::buffer(s.out_.data() + at, size), buffers);
      asio::post(s.get_executor(), asio::append(std::move(self), boost::system::error_code{}, size));
    }
  };

  Next next_;
  std::vector<std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> sending_;
  bool gathering_ = false;
  bool flushing_ = false;
};

template <class Next>
void teardown(boost::beast::role_type role, BatchedStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// What a writer takes from its queue for one flush.
inline constexpr std::size_t kBatchBytes = 64 * 1024;

// Writes each message as one WebSocket message, all of them in one flush; false when the
// session failed.
template <class WebSocket>
Task<bool> write_messages(WebSocket& ws, const std::vector<Message>& batch) {
  auto& layer = ws.next_layer();
  layer.gather();
  bool ok = true;
  for (const auto& message : batch) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ok = false;
      break;
    }
  }
  auto ec = co_await layer.flush();
  co_return ok && !ec;
}

}  // namespace spindlecrest::p2p::relay
